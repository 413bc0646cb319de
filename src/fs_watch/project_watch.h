// What a watch of the project covers, worked out from the project's ignore rules and git
// directories, and the watcher's start and stop. Main thread only.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "fs_watch/notifier.h"
#include "fs_watch/project_watcher.h"

namespace qor::ignore {
class IgnoreMatcher;
}

namespace qor::fs_watch {

// Starts the watcher of `root` in `watcher`, replacing (and so silencing) any earlier one. Does
// nothing at all when QOR_TEST_DISABLE_FILE_WATCHER is exactly "1". Never fails: a watcher that
// cannot start says so through its channel.
void start_file_watcher(ProjectWatcher& watcher, const std::filesystem::path& root,
                        const std::optional<std::filesystem::path>& git_common_dir,
                        std::shared_ptr<const ignore::IgnoreMatcher> matcher);

// The directories a project watch enters: not the heavy directories no project walk lists
// (ignore::skip_heavy_dir), not the directory names every file change below is dropped for
// (has_excluded_component), and not what the project's ignore rules ignore. Keeps the number of
// inotify watches near the number of source directories.
DirFilter project_watch_filter(std::shared_ptr<const ignore::IgnoreMatcher> matcher);

}  // namespace qor::fs_watch
