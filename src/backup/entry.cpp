/*
 * Converts backup kinds, orders and paths to the text kept in meta.json, parses kinds and orders
 * back, and derives the sort order of entries. Both number parsers share one overflow-checked
 * digit loop and report bad input as an empty optional, leaving the fallback to the caller.
 * Nothing here keeps state; only missing_ancestors touches the file system.
 */
#include "backup/entry.h"

#include <sys/stat.h>

#include <limits>

#include "support/text.h"

namespace qor::backup {
namespace fs = std::filesystem;

std::string_view kind_name(BackupKind kind) {
  switch (kind) {
    case BackupKind::Symlink: return "symlink";
    case BackupKind::Tombstone: return "tombstone";
    case BackupKind::Content: break;
  }
  return "content";
}

BackupKind kind_from_name(std::string_view name) {
  if (name == "symlink") return BackupKind::Symlink;
  if (name == "tombstone") return BackupKind::Tombstone;
  return BackupKind::Content;
}

std::string BackupEntry::text() const {
  switch (kind) {
    case BackupKind::Tombstone: return {};
    case BackupKind::Symlink:
      // A symlink without a recorded target falls through to its content bytes.
      if (link_target) return path_text(*link_target);
      break;
    case BackupKind::Content: break;
  }
  return text::to_utf8_lossy(content);
}

namespace {

// Decimal digits after an optional "+", without overflow past `max`.
template <class U>
std::optional<U> parse_unsigned(std::string_view s, U max) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  U v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const U d = static_cast<U>(c - '0');
    // Tested before multiplying, since v * 10 + d could wrap. With max 255 and v 25, digit 5
    // passes (250 / 10 = 25) and digit 6 fails (249 / 10 = 24).
    if (v > (max - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

std::optional<std::uint64_t> parse_backup_number(std::string_view id) {
  for (std::string_view prefix : {std::string_view("backup-"), std::string_view("disk-")}) {
    if (id.starts_with(prefix)) {
      return parse_unsigned<std::uint64_t>(id.substr(prefix.size()), std::numeric_limits<std::uint64_t>::max());
    }
  }
  return std::nullopt;
}

Order make_order(std::uint64_t unix_nanos, std::uint64_t n) { return (Order(unix_nanos) << 32) | Order(n); }

Order fallback_order(std::uint64_t timestamp_secs, std::uint64_t n) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // The division keeps the product from wrapping: 18446744073 seconds still multiply, one more
  // saturates.
  const std::uint64_t ns = timestamp_secs > kMax / 1'000'000'000 ? kMax : timestamp_secs * 1'000'000'000;
  return make_order(ns, n);
}

std::string order_to_decimal(Order order) {
  if (order == 0) return "0";
  std::string digits;
  // Digits come out lowest first, 120 as "021", so the result is read backwards.
  while (order != 0) {
    digits.push_back(static_cast<char>('0' + static_cast<int>(order % 10)));
    order /= 10;
  }
  return {digits.rbegin(), digits.rend()};
}

std::optional<Order> parse_order_decimal(std::string_view text) {
  return parse_unsigned<Order>(text, ~Order(0));
}

std::string path_text(const fs::path& path) { return text::to_utf8_lossy(path.native()); }

std::vector<fs::path> missing_ancestors(const fs::path& dir) {
  std::vector<fs::path> out;
  fs::path cur = dir;
  while (!cur.empty()) {
    struct stat st;
    // Any stat failure counts as missing. With only /a present, /a/b/c yields /a/b/c, then /a/b.
    if (::stat(cur.c_str(), &st) == 0) break;
    out.push_back(cur);
    fs::path parent = cur.parent_path();
    if (parent == cur) break;  // the root has no parent
    cur = std::move(parent);
  }
  return out;
}

}  // namespace qor::backup
