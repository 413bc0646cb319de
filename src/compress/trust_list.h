// Where the trust list of project output filters lives and how its writers exclude each other.
// Every writer of `trusted-filter-projects.json` (the trust commands, and a host-state write of
// "trusted_filter_projects") holds this lock from before its read until after its rename.
#pragma once

#include <chrono>
#include <filesystem>
#include <string_view>

#include <tl/expected.hpp>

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

}  // namespace qor::compress::trust_list
