// The cross-process lock over a project's trigram cache directory ("cache.lock"): taken by the
// build and the ignore-rule refresh for the whole build and write. Blocks up to 2 s; any thread.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "support/fs_lock.h"

namespace qor::search_index {

// Creates the directory, then takes `<dir>/cache.lock`. The error text is ready for a log line:
// "timed out acquiring search cache lock" or the lock service's own.
tl::expected<fs_lock::FsLock, std::string> lock_cache(const std::filesystem::path& cache_dir);

// The same protocol for any per-project cache directory: creates it (private), then takes
// `<dir>/cache.lock` within 2 s, one attempt at a time in this process (`acquisition`, one mutex per
// kind of cache). A time-out gives `timed_out_text`.
tl::expected<fs_lock::FsLock, std::string> lock_cache_dir(const std::filesystem::path& dir, std::mutex& acquisition,
                                                          std::string_view timed_out_text);

}  // namespace qor::search_index
