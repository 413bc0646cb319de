// One backup of one file (`BackupEntry`), its kinds, and the small values every part of the backup
// store shares: the 128-bit order that sorts a session's backups across files, the numbers inside
// backup ids, and the text of a path (its directories on disk are named by storage/path_hash.h).
//
// Plain values and pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qor::backup {

// At most this many backups are kept per file and session; the oldest goes first.
inline constexpr std::size_t kMaxBackupsPerFile = 20;

// Sort key of a backup within its session: (nanoseconds since the epoch << 32) | id number.
using Order = unsigned __int128;

enum class BackupKind : std::uint8_t {
  Content,    // a regular file: its bytes are kept
  Symlink,    // a symbolic link: its target is kept
  Tombstone,  // the file did not exist: restoring it means deleting it
};

// "content", "symlink", "tombstone".
std::string_view kind_name(BackupKind kind);
// "symlink" and "tombstone" by name; anything else is content.
BackupKind kind_from_name(std::string_view name);

struct BackupEntry {
  std::string backup_id;  // "backup-{n}", or the id read back from disk ("disk-{i}" when it had none)
  BackupKind kind = BackupKind::Content;
  std::string content;  // the file's bytes; for a symlink read back from disk, the slot's bytes
  std::optional<std::filesystem::path> link_target;
  std::optional<std::uint32_t> mode;  // st_mode with the file-type bits, seen without following a link
  std::uint64_t timestamp = 0;        // seconds since the epoch
  std::string description;
  Order order = 0;
  std::optional<std::string> op_id;
  std::vector<std::filesystem::path> created_dirs;  // tombstones only: deepest first

  // The entry as text: the content with invalid UTF-8 replaced by U+FFFD, a symlink's target, or
  // nothing for a tombstone. Derived on demand so a backup holds its bytes only once.
  std::string text() const;
};

// The number of "backup-{n}" or "disk-{n}": decimal digits with an optional leading "+", fitting
// 64 bits; nothing for any other text.
std::optional<std::uint64_t> parse_backup_number(std::string_view id);

// (ns * 2^32) | n in 128 bits.
Order make_order(std::uint64_t unix_nanos, std::uint64_t n);
// The order of an entry known only by its timestamp (seconds) and id number: the start of that
// second, saturated to 64 bits of nanoseconds.
Order fallback_order(std::uint64_t timestamp_secs, std::uint64_t n);
std::string order_to_decimal(Order order);
// Decimal digits with an optional leading "+", fitting 128 bits.
std::optional<Order> parse_order_decimal(std::string_view text);

// The path's bytes as UTF-8 text, invalid sequences replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

// The directories from `dir` upwards that do not exist, deepest first; stops at the first that
// exists, at the root, or at an empty path.
std::vector<std::filesystem::path> missing_ancestors(const std::filesystem::path& dir);


}  // namespace qor::backup
