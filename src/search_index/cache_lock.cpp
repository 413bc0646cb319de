/*
 * Both functions follow one path: create the directory the lock file lives in, take the in-process
 * mutex, then the file lock, with a failed creation or acquisition returned as text.
 */
#include "search_index/cache_lock.h"

#include <chrono>
#include <mutex>

#include "support/fs_atomic.h"

namespace qor::search_index {

tl::expected<fs_lock::FsLock, std::string> lock_cache_dir(const std::filesystem::path& dir, std::mutex& acquisition,
                                                          std::string_view timed_out_text) {
  std::error_code ec;
  if (!fs_atomic::create_private_dirs(dir, ec)) return tl::unexpected(ec.message());
  // Acquisitions inside one process are serialised, so two threads never race for the file.
  std::lock_guard guard(acquisition);
  auto lock = fs_lock::FsLock::acquire(dir / "cache.lock", std::chrono::seconds(2));
  if (!lock) {
    if (lock.error().is_timed_out()) return tl::unexpected(std::string(timed_out_text));
    return tl::unexpected(lock.error().message());
  }
  // The mutex guards only the acquisition and is released on return, while the file lock passes to
  // the caller.
  return std::move(*lock);
}

tl::expected<fs_lock::FsLock, std::string> lock_cache(const std::filesystem::path& cache_dir) {
  // One mutex serves every directory passed here, so threads locking different projects also take
  // turns.
  static std::mutex acquisition;
  return lock_cache_dir(cache_dir, acquisition, "timed out acquiring search cache lock");
}

}  // namespace qor::search_index
