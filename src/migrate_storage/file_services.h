// The small file services the storage migration is built from: its JSON-lines log, the
// timestamp text shared by log and markers, the marker record, the durable replacement of a
// small JSON file, best-effort syncs, tree sizes, free space and paths as JSON strings.
//
// Nothing outside the migration uses these. Single-threaded: they run on the migration's thread
// (the staging sweep of `configure` uses only the error type).
#pragma once

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "config/config.h"

namespace qor::migrate_storage {

// An I/O failure as the migration reports it: an operating-system error, or one made here.
struct IoError {
  std::error_code code;  // set for operating-system errors
  std::string text;      // the message of an error made here

  static IoError os(std::error_code ec) { return {ec, {}}; }
  static IoError last_os_error() { return os({errno, std::generic_category()}); }
  static IoError other(std::string message) { return {{}, std::move(message)}; }
  // "No such file or directory (os error 2)" for an operating-system error, else the message.
  std::string display() const;
};

template <class T>
using IoResult = tl::expected<T, IoError>;

inline constexpr std::string_view kSourceMarkerName = ".migrated_to_quillbern";
inline constexpr std::string_view kTargetMarkerName = ".migrated_from_legacy";

std::filesystem::path source_marker_path(const std::filesystem::path& from);
std::filesystem::path target_marker_path(const std::filesystem::path& to, config::Harness harness);

// YYYY-MM-DDTHH:MM:SS.mmmZ in UTC; a time before 1970 is shown as the epoch itself.
std::string format_timestamp(std::chrono::system_clock::time_point at);
std::string now_timestamp();

// What both marker files hold. Written in this field order, not sorted.
struct Marker {
  std::string timestamp;
  std::string source_path;
  std::string target_path;
  std::string harness;
  std::string qor_version;

  bool operator==(const Marker&) const = default;
};

Marker build_marker(const std::filesystem::path& from, const std::filesystem::path& to, config::Harness harness);
// Compact JSON in field order and a line feed.
std::string serialize_marker(const Marker& marker);
// A JSON object with the five fields as strings, each exactly once, in any order; other
// fields ignored.
std::optional<Marker> parse_marker(std::string_view text);

// The open log of one run: one compact JSON record per line, keys in byte order. A log that
// cannot be opened or written warns once on stderr and then drops its records; it never stops
// the migration.
class MigrationLog {
 public:
  static MigrationLog open(const std::filesystem::path& path, config::Harness harness);
  MigrationLog(MigrationLog&&) noexcept;
  MigrationLog& operator=(MigrationLog&&) = delete;
  MigrationLog(const MigrationLog&) = delete;
  ~MigrationLog();

  // Sets `ts`, adds `harness` unless present, and appends the record unbuffered.
  void write_record(nlohmann::json record);
  bool has_file() const { return fd_ >= 0; }

 private:
  MigrationLog(int fd, config::Harness harness) : fd_(fd), harness_(harness) {}
  void fail();

  int fd_ = -1;
  config::Harness harness_;
  bool warned_ = false;
};

// Writes the text so that readers see the old file or the whole new one; creates the parent
// directory. Leaves no temporary file when it fails.
IoResult<void> write_text_atomic(const std::filesystem::path& path, std::string_view text);

// The names in a directory (without "." and ".."), in the order the listing gives them.
IoResult<std::vector<std::string>> list_names(const std::filesystem::path& dir);

// The whole content of a file.
IoResult<std::string> read_file(const std::filesystem::path& path);

// Flushes a file or directory to disk; every failure is ignored.
void sync_path(const std::filesystem::path& path);

// Bytes of the regular files under `path`, saturating. A path whose status cannot be read
// measures 0; a directory that cannot be listed anywhere below fails the whole measurement.
// Symbolic links below the top are never followed (they count 0), so a link loop or a link to
// "/" inside a legacy tree costs nothing; `follow_top` decides whether `path` itself is followed
// when it is a link (the legacy root named on the command line is).
enum class FollowTop : bool { No = false, Yes = true };
IoResult<std::uint64_t> tree_size(const std::filesystem::path& path, FollowTop follow_top = FollowTop::No);

// Free bytes for unprivileged users at the nearest existing ancestor of `path`, saturating.
IoResult<std::uint64_t> free_space(const std::filesystem::path& path);

// The path as a JSON string, or "path contains invalid UTF-8 characters"; never lossy.
IoResult<nlohmann::json> path_json(const std::filesystem::path& path);

// `path` exists when followed through links (a dangling link does not).
bool status_readable(const std::filesystem::path& path);

// Saturating addition of byte counts.
inline std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

}  // namespace qor::migrate_storage
