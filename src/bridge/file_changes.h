// File-change handling: the idle tick's file-watcher step. Takes everything the project watcher
// (fs_watch/project_watcher.h) queued since the last tick, turns it into one set of changed
// paths, notices when an ignore-rule file changed, and brings what qor derived from file contents
// up to date for those paths.
//
// What it does: canonicalises every reported path (a deleted file keeps its directory's canonical
// form); when a ".gitignore" or ".qorignore" under the root, the git exclude file or the user's
// global git excludes file changed, rebuilds the ignore matcher *before* filtering, so the new
// rules already decide which paths count; drops paths below excluded directories (".git",
// "node_modules", "target"…) and ignored paths; removes the symbol-cache entries of the rest.
// A watcher error or a closed channel makes the watcher unavailable until the next configure:
// "watcher_unavailable" joins the degraded reasons, once.
//
// Events are coalesced per tick: a burst of writes to one file between two ticks is one change.
//
// Threading: main thread only, between requests (the context is not shared). It never blocks on
// the watcher: every receive is non-blocking.
#pragma once

namespace qor::context {
class AppContext;
}

namespace qor::bridge {

// Runs the step. Returns true when something the status reports changed; the caller then
// publishes the status.
bool drain_file_watcher(context::AppContext& ctx);

// The follow-up of an ignore-rule change, after the matcher was rebuilt: re-derives what depends
// on the project's file set as a whole. Returns true when the status changed. Does nothing
// without a project root.
bool refresh_on_ignore_change(context::AppContext& ctx);

}  // namespace qor::bridge
