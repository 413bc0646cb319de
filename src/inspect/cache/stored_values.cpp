/*
 * Converts between file records and their stored form, and computes the contribution-set hash. The
 * hasher takes a layout header, then the rows, then the manifests, through a buffer flushed in
 * large pieces, so rows must all be added before finishing. Encoders clamp what a signed 64-bit
 * column cannot hold, and decoders read negative numbers as 0. Bad hashes, bad JSON and unreadable
 * manifests come back as errors of their own kind.
 */
#include "inspect/cache/stored_values.h"

#include <chrono>
#include <limits>

#include "inspect/scanners/shared.h"
#include "support/fs_atomic.h"
#include "support/paths.h"
#include "support/text.h"

namespace qor::inspect::manager {
namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kMaxStored = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
// The version of the hashed layout; a change of layout must change every hash.
constexpr unsigned char kLayoutVersion[4] = {12, 0, 0, 0};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One two-byte piece as an unsigned byte in base 16, with the optional leading "+".
int piece_value(char a, char b) {
  // Only the first byte may be a plus sign; the second must be a digit, so "++" is refused.
  // Without a sign, "7f" gives 7 * 16 + 15 = 127.
  if (a == '+') return hex_value(b);
  const int hi = hex_value(a), lo = hex_value(b);
  return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
}

}  // namespace

constexpr std::size_t kHashPiece = 64 * 1024;

ContributionSetHasher::ContributionSetHasher() {
  // The extra 512 bytes let a short row run past the piece size before the flush without the
  // buffer growing.
  pending_.reserve(kHashPiece + 512);
  // The length is given so that the closing zero byte counts: 19 letters and signs plus 1. Built
  // from the literal alone, the view would stop before it.
  append(std::string_view("tier2-contributions\0", 20));
  append(std::string_view(reinterpret_cast<const char*>(kLayoutVersion), 4));
  append(std::string_view("\0", 1));
}

void ContributionSetHasher::append(std::string_view bytes) {
  pending_.append(bytes);
  if (pending_.size() >= kHashPiece) flush();
}

void ContributionSetHasher::flush() {
  hasher_.update(pending_);
  pending_.clear();
}

// The zero byte after each field keeps neighbours apart: "ab" with "c" hashes differently from "a"
// with "bc".
void ContributionSetHasher::add_row(std::string_view file_path, std::string_view file_hash) {
  pending_.append(file_path);
  pending_.push_back('\0');
  pending_.append(file_hash);
  pending_.push_back('\0');
  if (pending_.size() >= kHashPiece) flush();
}

tl::expected<std::string, InspectCacheError> ContributionSetHasher::finish(const fs::path& root_in,
                                                                           const std::vector<fs::path>* manifests) {
  static constexpr std::string_view kZero("\0", 1);
  // Marks where the rows end and the manifests begin, so that one cannot be taken for the other.
  append(std::string_view("entry-point-manifests\0", 22));
  const fs::path root = paths::canonical_or_same(root_in);
  const std::vector<fs::path> found = manifests ? std::vector<fs::path>{} : scanners::find_manifests(root_in);
  // A null list means "search for them"; an empty list is taken at its word as no manifests. Their
  // order goes into the hash.
  for (const fs::path& manifest : manifests ? *manifests : found) {
    std::string rel = relative_file_key(root, manifest);
    for (char& c : rel) {
      if (c == '\\') c = '/';
    }
    auto content = fs_atomic::read_file(manifest);
    if (!content) return tl::unexpected(InspectCacheError::io(content.error()));
    // Each manifest adds a digest of fixed length rather than its content, so zero bytes inside a
    // file cannot blur where its entry ends.
    hash::Blake3 of_content;
    of_content.update(*content);
    const auto digest = of_content.digest();
    append(rel);
    append(kZero);
    append(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
    append(kZero);
  }
  flush();
  return hasher_.hex();
}

tl::expected<std::string, InspectCacheError> compute_contribution_set_hash(std::span<const StoredHashRow> rows,
                                                                           const fs::path& root) {
  ContributionSetHasher hasher;
  for (const StoredHashRow& row : rows) hasher.add_row(row.file_path, row.file_hash);
  return hasher.finish(root);
}

tl::expected<parser::ContentHash, InspectCacheError> parse_stored_hash(std::string_view stored) {
  parser::ContentHash out{};
  if (stored.size() != 64) return tl::unexpected(InspectCacheError::invalid_hash(std::string(stored)));
  for (std::size_t i = 0; i < out.size(); ++i) {
    // A piece with a byte outside ASCII is either a split character or a non-digit: refused alike.
    const int v = piece_value(stored[2 * i], stored[2 * i + 1]);
    if (v < 0) return tl::unexpected(InspectCacheError::invalid_hash(std::string(stored)));
    out[i] = static_cast<std::uint8_t>(v);
  }
  return out;
}

std::string relative_file_key(const fs::path& root, const fs::path& path) {
  // Whole components, with the empty and "." ones a trailing or doubled separator leaves dropped.
  const auto significant = [](const fs::path& part) { return !part.empty() && part != "."; };
  // Walks both paths in step until they differ or one ends. Root "/a/b/" and path "/a/b/c.ts"
  // leave "c.ts", while "/a/bc" differs from "/a/b" at the second name and is returned whole.
  auto r = root.begin();
  auto p = path.begin();
  while (true) {
    while (r != root.end() && !significant(*r)) ++r;
    while (p != path.end() && !significant(*p)) ++p;
    if (r == root.end() || p == path.end() || *r != *p) break;
    ++r;
    ++p;
  }
  // Leading "/" of an absolute path is its own component and matched above.
  if (r != root.end()) return text::to_utf8_lossy(path.native());
  fs::path rest;
  for (; p != path.end(); ++p) {
    if (significant(*p)) rest /= *p;
  }
  return text::to_utf8_lossy(rest.native());
}

std::int64_t encode_mtime_ns(const parser::Mtime& mtime) {
  if (mtime.sec < 0) return 0;
  // Tested by division because the product itself could overflow. The largest exact value is
  // 9223372036 s with 854775807 ns; one nanosecond more lowers the quotient to 9223372035, and the
  // time saturates.
  if (mtime.sec > (kMaxStored - mtime.nsec) / kNanosPerSecond) return kMaxStored;
  return mtime.sec * kNanosPerSecond + static_cast<std::int64_t>(mtime.nsec);
}

parser::Mtime decode_mtime_ns(std::int64_t stored) {
  if (stored < 0) stored = 0;
  // 1500000000 splits into 1 s and 500000000 ns.
  return parser::Mtime{stored / kNanosPerSecond, static_cast<std::uint32_t>(stored % kNanosPerSecond)};
}

std::int64_t encode_size(std::uint64_t size) {
  return size > static_cast<std::uint64_t>(kMaxStored) ? kMaxStored : static_cast<std::int64_t>(size);
}

std::uint64_t decode_size(std::int64_t stored) { return stored < 0 ? 0 : static_cast<std::uint64_t>(stored); }

std::string compact_json(const nlohmann::json& value) {
  // Indent -1 puts everything on one line, and false leaves non-ASCII text unescaped.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

tl::expected<nlohmann::json, InspectCacheError> decode_stored_json(std::span<const std::uint8_t> bytes) {
  // The parser throws on bad input, an empty blob included; the exception ends here and becomes a
  // json error, which is_damage counts as damage.
  try {
    return nlohmann::json::parse(bytes.begin(), bytes.end());
  } catch (const nlohmann::json::exception& e) {
    return tl::unexpected(InspectCacheError::json(e.what()));
  }
}

std::int64_t unix_seconds_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return s < 0 ? 0 : static_cast<std::int64_t>(s);
}

}  // namespace qor::inspect::manager
