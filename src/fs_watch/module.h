// The file watcher's module: the project watcher configure starts, and the idle tick's drain of
// everything it queued since the last tick, turned into one set of changed project files.
//
// The drain canonicalises every reported path (a deleted file keeps its directory's canonical
// form); when a ".gitignore" or ".qorignore" under the root, the git exclude file or the user's
// global git excludes file changed, it rebuilds the ignore rules *before* filtering, so the new
// rules already decide which paths count; it drops paths below excluded directories (".git",
// "node_modules", "target"…) and ignored paths. The module set then hands the ignore-rule change
// and the changed files to every module. Events are coalesced per tick: a burst of writes to one
// file between two ticks is one change. A watcher error or a closed channel makes the watcher
// unavailable until the next configure: "watcher_unavailable" joins the degraded reasons, once.
//
// Threading: main thread only; the watcher runs on its own thread and every receive here is
// non-blocking.
#pragma once

#include "fs_watch/project_watcher.h"
#include "module/module.h"

namespace qor::fs_watch {

class Module final : public module::Module {
 public:
  std::string_view name() const override { return "fs_watch"; }

  // A home directory is never watched, and the previous project's watcher must not go on
  // reporting its files as changes of this one.
  void configure(module::Env& env, const module::ConfigureEvent& event) override;
  void collect(module::Env& env, module::TickReport& report) override;
  // The watched directories follow the new rules: one they stopped ignoring needs its watches.
  bool ignore_rules_changed(module::Env& env) override;

  // Empty before configure, when QOR_TEST_DISABLE_FILE_WATCHER is "1", and after the watcher
  // failed.
  ProjectWatcher watcher;
};

}  // namespace qor::fs_watch
