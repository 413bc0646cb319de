// The project watcher's configure step: what a watch of the project covers, worked out from the
// context (the ignore rules, the git directories), handed to the watcher slot
// (fs_watch/project_watcher.h). Main thread only.
#pragma once

#include <filesystem>
#include <memory>

#include "fs_watch/notifier.h"

namespace qor::ignore {
class IgnoreMatcher;
}  // namespace qor::ignore

namespace qor::context {

class AppContext;

// Starts the watcher of `root` in the context's slot, replacing (and so silencing) any earlier
// one. Does nothing at all when QOR_TEST_DISABLE_FILE_WATCHER is exactly "1". Never fails: a
// watcher that cannot start says so through its channel.
void start_file_watcher(AppContext& ctx, const std::filesystem::path& root);

// Silences the current watcher: it goes stale and its receiver leaves the context.
void stop_file_watcher(AppContext& ctx);

// The directories a project watch enters: not the heavy directories no project walk lists
// (ignore::skip_heavy_dir), not the directory names every file change below is dropped for
// (ignore::has_excluded_component), and not what the project's ignore rules ignore. Keeps the number of
// inotify watches near the number of source directories.
fs_watch::DirFilter project_watch_filter(std::shared_ptr<const ignore::IgnoreMatcher> matcher);

}  // namespace qor::context
