// The project file watcher: one thread per configure that owns an inotify notifier over the project
// root (recursively, skipping what the project never indexes) and over the git ignore files outside
// it, and forwards every notification, unfiltered, into a channel whose receiver sits in the
// context's `ProjectWatcher` slot. The idle tick's drain (bridge/file_changes.h) filters, coalesces
// and reacts; the watcher only observes.
//
// Threading: the slot is used from the main thread only (configure starts and stops it, the idle
// tick drains it). The slot holds the watcher thread: a later start raises the process-wide watcher
// generation, asks the previous thread to stop and joins it, and the slot's end does the same, so
// no watcher outlives the bridge. A thread whose generation is no longer current drops its
// notifier within about 50 ms even unasked. A watcher whose notifier reported an error ends too (the drain stops
// listening after an error), giving its inotify watches back at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <thread>
#include <string>
#include <vector>

#include "fs_watch/notifier.h"
#include "support/channel.h"
#include "support/log_ctx.h"

namespace qor::fs_watch {

struct WatcherSetup {
  std::filesystem::path root;
  // Single files watched beside the root (the global git excludes file, the git exclude file),
  // sorted, without duplicates.
  std::vector<std::filesystem::path> extra_files;
  // Directories below the root that are watched (context::project_watch_filter).
  DirFilter watch_dir;
  std::uint64_t generation = 0;
  log_ctx::Tag session;  // the log session of the configure that started it
  std::size_t max_watches = 0;  // see Options
};

// The watcher thread's body: sets up the notifier and keeps it alive while `setup.generation` is
// current and no stop is requested. A failed setup sends one error "watcher init failed: {}"
// (unless stale or stopped) and ends.
void file_watcher_thread(std::stop_token stop, WatcherSetup setup, Sender<Result> tx);

// Makes every running watcher stale and returns the new generation.
std::uint64_t raise_watcher_generation();

// Everything the watcher queued since the last drain.
struct Drained {
  std::vector<std::filesystem::path> paths;  // in arrival order, duplicates kept
  std::optional<std::string> failure;        // a watcher error, or the channel closed
};

// The context's slot of the watcher subsystem.
//   configure: `start` (a project root) or `stop` (a home root: never watched);
//   idle tick: `take_queued`, then `stop` after a failure;
//   status:    nothing of its own (a failure shows as the degraded reason the drain adds);
//   shutdown:  the slot's end stops and joins the thread.
class ProjectWatcher {
 public:
  // Starts a watcher thread with `setup` (its generation is assigned here) and keeps its
  // receiver, silencing any earlier watcher.
  void start(WatcherSetup setup);
  // Silences the current watcher: it goes stale and its receiver is dropped.
  void stop();
  // Whether a watcher is running and listened to.
  bool running() const { return static_cast<bool>(rx); }
  // Takes everything queued, without blocking. Items after an error stay queued; they go with the
  // receiver when the drain stops listening.
  Drained take_queued();

  // The receiving end of the running watcher's channel; empty when none runs. Tests feed it.
  Receiver<Result> rx;
  // The user's global git excludes file as the current watcher located it (unset when git names
  // none). A change to it is an ignore-rule change; kept here so a tick need not ask git again.
  std::optional<std::filesystem::path> global_excludes;

 private:
  // Declared last so it is joined before the receiver and the rest go.
  std::jthread thread_;
};

}  // namespace qor::fs_watch
