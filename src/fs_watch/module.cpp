/*
 * Connects the project watcher to the module set: configure starts or stops it, and collect turns
 * the queued paths of a tick into the report's changed files. Within collect the order matters:
 * paths are canonicalised, the ignore rules are rebuilt if a rule file changed, and then the paths
 * are filtered. A failure is handled last, so paths drained together with it are still reported.
 */
#include "fs_watch/module.h"

#include <filesystem>
#include <optional>
#include <set>

#include "ignore/excluded.h"
#include "fs_watch/project_watch.h"
#include "ignore/project_rules.h"
#include "ignore/rules.h"
#include "support/log.h"
#include "support/paths.h"

namespace qor::fs_watch {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "qor";
constexpr std::string_view kWatcherUnavailable = "watcher_unavailable";

// Compares the last path component exactly, at whatever depth the file lies.
bool is_ignore_rule_name(const fs::path& p) {
  const fs::path name = p.filename();
  return name == ".gitignore" || name == ".qorignore";
}

// The files whose change is a change of the project's ignore rules.
struct RuleFiles {
  // Without a root, just the global excludes file can match.
  std::optional<fs::path> root;
  const std::optional<fs::path>& global_excludes;  // as the watcher located it: asking git again each tick costs a process
  const std::optional<fs::path>& git_common_dir;

  bool global(const fs::path& p) const { return global_excludes && paths::path_matches(p, *global_excludes); }
  bool exclude(const fs::path& p) const { return root && ignore::is_git_exclude_file(git_common_dir, *root, p); }
  bool any(const fs::path& p) const {
    // The global and exclude files may lie outside the root, so they are tested without the root
    // condition. A .gitignore below an excluded directory such as node_modules does not count.
    return global(p) || exclude(p) ||
           (root && paths::is_under(p, *root) && is_ignore_rule_name(p) &&
            !ignore::has_excluded_component_below(p, root));
  }
};

}  // namespace

void Module::configure(module::Env& env, const module::ConfigureEvent& event) {
  if (event.home_root) {
    // Stopping is needed even though nothing new is started, since a watcher of the previous
    // project may still run.
    watcher.stop();
  } else {
    start_file_watcher(watcher, *env.project.root, env.project.git_common_dir, env.ignore.matcher());
  }
}

void Module::collect(module::Env& env, module::TickReport& report) {
  if (!watcher.running()) return;
  Drained drained = watcher.take_queued();
  for (auto& p : drained.paths) p = paths::canonical_or_parent_joined(p);

  std::optional<fs::path> root = env.project.root;
  // Fallback for a project without a resolved root; canonical form is needed because the drained
  // paths are compared with it.
  if (!root && env.config.project_root) root = paths::canonical_or_parent_joined(*env.config.project_root);
  const RuleFiles rules{root, watcher.global_excludes, env.project.git_common_dir};

  for (const auto& p : drained.paths) {
    if (!rules.any(p)) continue;
    if (log::enabled(log::Level::Debug, kTarget)) {
      log::write(log::Level::Debug, kTarget, "watcher: project ignore file changed, rebuilding matcher before filter");
    }
    // Must precede the rebuild, which would otherwise work from the excludes remembered before the
    // change.
    ignore::forget_global_excludes();
    env.ignore.rebuild(env.project.root, env.project.git_common_dir);
    report.ignore_rules_changed = true;
    // One rebuild covers every rule file changed in this tick.
    break;
  }

  for (auto& p : drained.paths) {
    // The global and exclude files steer the rules but are not project content, so they are never
    // reported as changes; a .gitignore in the project can be.
    if (ignore::has_excluded_component_below(p, root) || rules.global(p) || rules.exclude(p) ||
        env.ignore.is_ignored(p)) {
      continue;
    }
    report.changed_files.insert(std::move(p));
  }

  if (drained.failure) {
    // Only the receiver goes: the thread already ended with its error.
    watcher.rx = Receiver<Result>();
    env.project.add_degraded_reason(kWatcherUnavailable);
    log::warn(kTarget, "watcher unavailable: {}", *drained.failure);
    report.status_changed = true;
  }
}

bool Module::ignore_rules_changed(module::Env& env) {
  // Starts the watcher again with the rebuilt matcher, and only if one is running, so a stopped or
  // failed watcher is not revived here.
  if (watcher.running()) start_file_watcher(watcher, *env.project.root, env.project.git_common_dir, env.ignore.matcher());
  return false;
}

}  // namespace qor::fs_watch
