// The cross-process lock over a project's trigram cache directory ("cache.lock"): taken by the
// build and the ignore-rule refresh for the whole build and write. Blocks up to 2 s; any thread.
#pragma once

#include <filesystem>
#include <string>

#include <tl/expected.hpp>

#include "support/fs_lock.h"

namespace qor::search_index {

// Creates the directory, then takes `<dir>/cache.lock`. The error text is ready for a log line:
// "timed out acquiring search cache lock" or the lock service's own.
tl::expected<fs_lock::FsLock, std::string> lock_cache(const std::filesystem::path& cache_dir);

}  // namespace qor::search_index
