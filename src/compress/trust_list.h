// Where the trust list of project output filters lives and how its writers exclude each other.
// Every writer of `trusted-filter-projects.json` (the trust commands, and a host-state write of
// "trusted_filter_projects") holds this lock from before its read until after its rename.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>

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
