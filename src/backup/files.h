// File helpers the parts of the backup store share: its JSON files (read leniently, written
// pretty with sorted keys), private files and directories, and the error texts of its log lines.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "backup/entry.h"
#include "support/error.h"

namespace qor::backup::files {

using error::os_error_text;

std::uint64_t unix_seconds();

// The file parsed as JSON; nothing when it cannot be read or parsed.
std::optional<nlohmann::json> read_json(const std::filesystem::path& path);
// A non-negative JSON integer.

// Two-space indentation, keys in byte order, no newline at the end.
std::string dump_pretty(const nlohmann::json& value);

// Creates a new file (failing when it exists) readable by the user only, with all of `bytes`.
// Not flushed to disk: callers publish it with a rename, and a crash of the process loses nothing
// that was written.
bool write_new_private(const std::filesystem::path& path, std::string_view bytes, std::error_code& ec);
// Writes through `tmp` and renames over `target`; false (and `target` untouched) on any failure.
bool replace_private(const std::filesystem::path& target, const std::filesystem::path& tmp, std::string_view bytes);
// Writes `bytes` over the file at `path` from its start and cuts what is left behind them,
// creating it readable by the user only when missing; a symbolic link is refused. For a record
// of a few bytes that a reader may find missing or unreadable without harm: it keeps its inode, so
// a rewrite costs one open and one write, instead of a new file and a rename that frees the old one.
bool overwrite_private(const std::filesystem::path& path, std::string_view bytes);

// The records of a file's meta.json, one per slot: the "entries" array (empty when the file is
// missing, broken or has none). `record(i)` is a JSON null past its end.
class MetaRecords {
 public:
  explicit MetaRecords(const std::filesystem::path& meta_json);
  const nlohmann::json& record(std::size_t i) const;
  std::size_t size() const { return entries_.size(); }

 private:
  nlohmann::json entries_ = nlohmann::json::array();
};

// What meta.json records about entry `index`, with the fallbacks for a missing or malformed
// record: id "disk-{index}", timestamp 0, the order derived from both, no operation.
struct RecordedIdentity {
  std::string backup_id;
  std::uint64_t timestamp = 0;
  Order order = 0;
  std::optional<std::string> op_id;
};
RecordedIdentity read_identity(const nlohmann::json& record, std::size_t index);
// "mode" when it fits 32 bits.
std::optional<std::uint32_t> read_mode(const nlohmann::json& record);
// The string elements of "created_dirs", in order.
std::vector<std::filesystem::path> read_created_dirs(const nlohmann::json& record);

// Creates a session's directory; false (with the warning logged) when it cannot be.
bool create_session_dir(const std::filesystem::path& dir);
// Writes session.json through its temporary sibling; a torn marker would hide the whole session
// from the next start. Failures are ignored.
void write_session_marker(const std::filesystem::path& session_dir, std::string_view session_id,
                          std::uint64_t last_accessed);

}  // namespace qor::backup::files
