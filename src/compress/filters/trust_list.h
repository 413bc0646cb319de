// The trust list of project output filters: `trusted-filter-projects.json` in the storage
// directory, naming the canonical roots of the projects whose own filters may run. One reader
// serves every consumer and accepts both forms the file is written in: the trust commands' object
// {"trusted_projects": [...]}, and the plain array of strings that a host-state write of
// "trusted_filter_projects" and the storage migration write. Writers keep the form they found, so
// a harness that stored an array reads an array back.
//
// Every writer (the trust commands, a host-state write of the key, the migration's union) holds
// the list's lock file from before its read until after its rename, so concurrent updates in
// several bridges never lose one another's change; readers take no lock and rely on the rename.
//
// Stateless; safe from any thread. The lock wait blocks the caller for at most kLockTimeout.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "support/error.h"
#include "support/fs_lock.h"

namespace qor::compress::trust_list {

inline constexpr std::string_view kFileName = "trusted-filter-projects.json";
inline constexpr std::string_view kLockFileName = "trusted-filter-projects.json.lock";

// A writer's critical section is one small read and one rename; a holder that keeps the lock
// longer than this is stuck, and the main thread must not wait for it.
inline constexpr std::chrono::milliseconds kLockTimeout{5000};

inline std::filesystem::path file_path(const std::filesystem::path& storage_dir) { return storage_dir / kFileName; }
inline std::filesystem::path lock_path(const std::filesystem::path& storage_dir) {
  return storage_dir / kLockFileName;
}

// How the file spells the list.
enum class Form {
  Object,  // {"trusted_projects": [...]}, pretty-printed
  Array,   // [...], compact, then a line feed
};

// The list as one file holds it.
struct TrustFile {
  // In file order, repeated entries dropped (the first kept).
  std::vector<std::string> entries;
  // The form found; Object for a missing file.
  Form form = Form::Object;
  // The entries as the ordered set every decision uses (byte order, no repeats).
  std::set<std::string> projects() const { return {entries.begin(), entries.end()}; }
};

// Parses the file's text: an object whose "trusted_projects" holds strings (other keys ignored;
// "missing field `trusted_projects`", "duplicate field `trusted_projects`"), or an array of
// strings; white space around it allowed, nothing else. The error is the reader's text with its
// position.
tl::expected<TrustFile, std::string> parse(std::string_view text);

// Reads `path`. A missing file is the empty list in the object form; any other failure is
// "read {path}: {error}" (text that is not UTF-8 included) or "parse {path}: {error}".
tl::expected<TrustFile, std::string> read_file(const std::filesystem::path& path);
// The list of a storage directory.
inline tl::expected<TrustFile, std::string> read(const std::filesystem::path& storage_dir) {
  return read_file(file_path(storage_dir));
}

// The file's text for `entries` (written in the order given) in `form`. The object form is
// "{\n  \"trusted_projects\": [\n    \"/a\",\n    \"/b\"\n  ]\n}" ("[]" when empty), with no line
// feed after the brace; the array form is compact JSON and one line feed.
std::string serialize(const std::vector<std::string>& entries, Form form);

// Replaces `path` through fs_atomic::replace_file with a temporary sibling
// "{name}.tmp.{pid}.{unix nanos}.{counter}" (0600), creating the directory when missing. Errors: "create_dir_all {dir}: {error}",
// "write {tmp}: {error}", "rename {tmp} → {path}: {error}" (the temporary file removed).
tl::expected<void, std::string> write_file(const std::filesystem::path& path, const std::vector<std::string>& entries,
                                           Form form);

// A canonical project root as the list spells it (invalid UTF-8 replaced by U+FFFD).
std::string root_text(const std::filesystem::path& canonical_root);

// Whether the project at `project_root` is trusted in `storage_dir`: false when the root has no
// canonical form or the list cannot be read.
bool is_project_trusted(const std::filesystem::path& storage_dir, const std::filesystem::path& project_root);

// Adds (`trust`) or removes `project_root` under the lock, keeping the file's form; a file that
// cannot be read or parsed is replaced by one that starts from the empty list. The file is
// rewritten also when nothing changed. Errors: "canonicalize {root}: {error}",
// "create_dir_all {dir}: {error}", "acquire trust lock {lock}: {lock error}" (a lock still held by
// another writer after kLockTimeout reads "timed out acquiring filesystem lock"), or the writer's.
tl::expected<void, std::string> update(const std::filesystem::path& storage_dir,
                                       const std::filesystem::path& project_root, bool trust);

// Creates the storage directory when missing and takes the trust list's lock, waiting at most
// kLockTimeout.
tl::expected<fs_lock::FsLock, fs_lock::FsLockError> lock(const std::filesystem::path& storage_dir);

// The host-state key whose value is the trust list itself; the list's file is its fallback file.
inline constexpr std::string_view kStateKey = "trusted_filter_projects";

// The fallback file of a host-state key: the list's file for kStateKey, none for another key.
std::optional<std::filesystem::path> state_fallback_file(const std::filesystem::path& storage_dir,
                                                         std::string_view key);

// What a db_set_host_state write of `key` must hold: for kStateKey, the list's lock (taken here,
// kept until the write is done), and the value must be the form the readers understand, a JSON
// array of strings ("invalid_request" otherwise; "state_persistence_error" when the lock cannot be
// taken). Another key needs nothing.
tl::expected<std::optional<fs_lock::FsLock>, error::QorError> guard_state_write(const std::filesystem::path& storage_dir,
                                                                               std::string_view key,
                                                                               std::string_view value);

}  // namespace qor::compress::trust_list
