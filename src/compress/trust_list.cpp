/*
 * Guards writes of the trust list. A host-state write of kStateKey has its value checked for form
 * and is then given the list's lock, which travels to the caller inside the returned optional.
 * Other keys pass with an empty optional and touch no file. state_fallback_file applies the same
 * key test, so the key that needs the lock is also the one backed by the list's file.
 */
#include "compress/trust_list.h"

#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/fs_atomic.h"
#include "support/json_reader.h"

namespace qor::compress::trust_list {
namespace {

// The output filters read the list as a list of project roots.
bool is_array_of_strings(std::string_view text) {
  nlohmann::json value;
  json_reader::Fault fault;
  // `[]` passes, since the loop finds nothing to reject; `["/a", 1]` fails at its second item and
  // `{}` at the array test.
  if (!json_reader::parse_document(text, value, fault) || !value.is_array()) return false;
  for (const auto& item : value) {
    if (!item.is_string()) return false;
  }
  return true;
}

}  // namespace

tl::expected<fs_lock::FsLock, fs_lock::FsLockError> lock(const std::filesystem::path& storage_dir) {
  std::error_code ec;
  // Must come before acquire, because the lock file lies directly in this directory.
  fs_atomic::create_private_dirs(storage_dir, ec);
  if (ec) return tl::unexpected(fs_lock::FsLockError::from_io(ec));
  return fs_lock::FsLock::acquire(lock_path(storage_dir), kLockTimeout);
}

std::optional<std::filesystem::path> state_fallback_file(const std::filesystem::path& storage_dir,
                                                         std::string_view key) {
  if (key == kStateKey) return file_path(storage_dir);
  return std::nullopt;
}

tl::expected<std::optional<fs_lock::FsLock>, error::QorError> guard_state_write(const std::filesystem::path& storage_dir,
                                                                               std::string_view key,
                                                                               std::string_view value) {
  if (key != kStateKey) return std::optional<fs_lock::FsLock>{};
  // Checked before locking, so a malformed value is refused without creating the directory or
  // waiting for another holder.
  if (!is_array_of_strings(value)) {
    return tl::unexpected(error::Refusal{
        "invalid_request", "db_set_host_state: value of 'trusted_filter_projects' must be a JSON array of strings"});
  }
  auto held = lock(storage_dir);
  if (!held) {
    return tl::unexpected(error::Refusal{"state_persistence_error",
                                         fmt::format("db_set_host_state: acquire trust lock {}: {}",
                                                     lock_path(storage_dir).string(), held.error().message())});
  }
  return std::optional<fs_lock::FsLock>(std::move(*held));
}

}  // namespace qor::compress::trust_list
