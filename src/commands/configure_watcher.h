// The project file watcher that configure starts: one thread per configure that owns an inotify
// notifier over the project root (recursively, skipping what the project never indexes) and over
// the git ignore files outside it, and forwards every notification, unfiltered, into the channel
// whose receiver sits in the context (`file_watch_rx`). The idle tick's drain
// (bridge/file_changes.h) filters, coalesces and reacts; the watcher only observes.
//
// Threading: `start_file_watcher` runs on the main thread during configure. The watcher thread is
// held by the context (`file_watcher`): a later start raises the process-wide watcher generation,
// asks the previous thread to stop and joins it, and the context's end does the same, so no
// watcher outlives the bridge. A thread whose generation is no longer current drops its notifier
// within about 50 ms even unasked. A watcher whose notifier reported an error ends too (the drain
// stops listening after an error), giving its inotify watches back at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stop_token>
#include <vector>

#include "support/channel.h"
#include "fs_watch/notifier.h"
#include "support/log_ctx.h"

namespace qor::context {
class AppContext;
class IgnoreMatcher;
}  // namespace qor::context

namespace qor::commands::configure {

// Starts the watcher of `root` and installs its receiver in the context, replacing (and so
// silencing) any earlier one. Does nothing at all when QOR_TEST_DISABLE_FILE_WATCHER is exactly
// "1". Never fails: a watcher that cannot start says so through its channel.
void start_file_watcher(context::AppContext& ctx, const std::filesystem::path& root);

// Silences the current watcher: it goes stale and its receiver leaves the context.
void stop_file_watcher(context::AppContext& ctx);

struct WatcherSetup {
  std::filesystem::path root;
  // Single files watched beside the root (the global git excludes file, the git exclude file),
  // sorted, without duplicates.
  std::vector<std::filesystem::path> extra_files;
  // Directories below the root that are watched (project_watch_filter).
  fs_watch::DirFilter watch_dir;
  std::uint64_t generation = 0;
  log_ctx::Tag session;  // the log session of the configure that started it
  std::size_t max_watches = 0;  // see fs_watch::Options
};

// The watcher thread's body: sets up the notifier and keeps it alive while `setup.generation` is
// current and no stop is requested. A failed setup sends one error "watcher init failed: {}"
// (unless stale or stopped) and ends.
void file_watcher_thread(std::stop_token stop, WatcherSetup setup, Sender<fs_watch::Result> tx);

// The directories a project watch enters: not the heavy directories no project walk lists
// (search_index::skip_heavy_dir), not the directory names every file change below is dropped for
// (context::has_excluded_component), and not what the project's ignore rules ignore. Keeps the
// number of inotify watches near the number of source directories.
fs_watch::DirFilter project_watch_filter(std::shared_ptr<const context::IgnoreMatcher> matcher);

// Makes every running watcher stale and returns the new generation.
std::uint64_t raise_watcher_generation();

}  // namespace qor::commands::configure
