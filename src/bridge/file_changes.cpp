#include "bridge/file_changes.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "context/callgraph_store_steps.h"
#include "context/context.h"
#include "context/search_index_build.h"
#include "context/paths.h"
#include "context/project_watch.h"
#include "context/semantic_index_steps.h"
#include "support/log.h"
#include "support/paths.h"

namespace qor::bridge {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "qor";
constexpr std::string_view kWatcherUnavailable = "watcher_unavailable";

bool is_ignore_rule_name(const fs::path& p) {
  const fs::path name = p.filename();
  return name == ".gitignore" || name == ".qorignore";
}

// An edited tsconfig counts from the next status bar on.
void clear_tsconfig_cache_on_change(context::AppContext& ctx, const std::set<fs::path>& changed) {
  for (const auto& p : changed) {
    const std::string name = p.filename().string();
    if (name == "jsconfig.json" || (name.starts_with("tsconfig.") && name.ends_with(".json"))) {
      ctx.tsconfig_cache.clear();
      return;
    }
  }
}

// Servers do not report on a file that is gone, so what they said about it is dropped here: under
// the path, its canonical form and its canonical parent joined with its name.
bool drop_diagnostics_of_deleted_files(context::AppContext& ctx, const std::set<fs::path>& changed) {
  if (!ctx.lsp_manager) return false;
  auto& store = ctx.lsp_manager->diagnostics;
  bool dropped = false;
  for (const auto& p : changed) {
    std::error_code ec;
    if (fs::symlink_status(p, ec).type() != fs::file_type::not_found && fs::exists(p, ec)) continue;
    std::vector<fs::path> forms{p};
    fs::path canonical = fs::weakly_canonical(p, ec);
    if (!ec && canonical != p) forms.push_back(canonical);
    if (p.has_parent_path()) {
      fs::path parent = fs::canonical(p.parent_path(), ec);
      if (!ec) {
        fs::path joined = parent / p.filename();
        if (std::find(forms.begin(), forms.end(), joined) == forms.end()) forms.push_back(joined);
      }
    }
    for (const auto& f : forms)
      if (store.invalidate_path(f)) dropped = true;
  }
  return dropped;
}

// Whatever follows from the changed paths, in its fixed order; each index joins at its place.
bool refresh_changed_paths(context::AppContext& ctx, const std::set<fs::path>& changed) {
  // Seam (inspection): mark tier-2 results stale when all three counts are known.
  bool status_changed = false;
  clear_tsconfig_cache_on_change(ctx, changed);
  const std::vector<fs::path> changed_list(changed.begin(), changed.end());

  ctx.symbol_cache->forget(changed);

  context::invalidate_changed_call_data(ctx, changed);
  context::refresh_callgraph_store_files(ctx, changed);
  search_index::apply_file_changes(ctx.search, changed);
  if (context::apply_semantic_file_changes(ctx, changed_list)) status_changed = true;
  if (drop_diagnostics_of_deleted_files(ctx, changed)) status_changed = true;

  log::info(kTarget, "invalidated {} files", changed.size());
  return status_changed;
}

}  // namespace

bool refresh_on_ignore_change(context::AppContext& ctx) {
  if (!ctx.project_root()) return false;
  const fs::path root = *ctx.project_root();
  context::invalidate_ignore_rule_call_data(ctx, root);
  bool status_changed = context::refresh_callgraph_corpus(ctx);
  if (ctx.config.search_index) {
    context::start_ignore_rule_rebuild(ctx.search, context::search_index_start(ctx));
    ctx.clear_symbol_cache();
  }
  if (context::refresh_semantic_on_ignore_change(ctx, root)) status_changed = true;

  // The watched directories follow the new rules: one they stopped ignoring needs its watches.
  if (ctx.watcher.running()) context::start_file_watcher(ctx, root);
  return status_changed;
}

bool drain_file_watcher(context::AppContext& ctx) {
  if (!ctx.watcher.running()) {
    // Seam (inspection): schedule the tier-2 refresh with a count of zero.
    return false;
  }
  fs_watch::Drained drained = ctx.watcher.take_queued();
  for (auto& p : drained.paths) p = paths::canonicalize_lenient(p);

  std::optional<fs::path> root = ctx.project_root();
  if (!root && ctx.config.project_root) root = paths::canonicalize_lenient(*ctx.config.project_root);

  // The file the watcher watches: asking git again on every tick would cost a process each time.
  const std::optional<fs::path>& global_excludes = ctx.watcher.global_excludes;
  auto is_global_excludes = [&](const fs::path& p) {
    return global_excludes && paths::path_matches(p, *global_excludes);
  };
  auto is_git_exclude = [&](const fs::path& p) {
    return root && context::is_git_exclude_file(ctx.project.git_common_dir, *root, p);
  };

  bool ignore_changed = false;
  for (const auto& p : drained.paths) {
    const bool rule_file =
        is_global_excludes(p) || is_git_exclude(p) ||
        (root && paths::is_under(p, *root) && is_ignore_rule_name(p) &&
         !context::has_excluded_component_below(p, root));
    if (!rule_file) continue;
    if (log::enabled(log::Level::Debug, kTarget)) {
      log::write(log::Level::Debug, kTarget, "watcher: project ignore file changed, rebuilding matcher before filter");
    }
    ctx.rebuild_ignore_matcher();
    ignore_changed = true;
    break;
  }

  std::set<fs::path> changed;
  for (auto& p : drained.paths) {
    if (context::has_excluded_component_below(p, root) || is_global_excludes(p) || is_git_exclude(p) || ctx.is_ignored_path(p)) continue;
    changed.insert(std::move(p));
  }

  bool status_changed = false;
  if (drained.failure) {
    // Only the receiver goes: the thread already ended with its error.
    ctx.watcher.rx = Receiver<fs_watch::Result>();
    ctx.project.add_degraded_reason(kWatcherUnavailable);
    log::warn(kTarget, "watcher unavailable: {}", *drained.failure);
    status_changed = true;
  }
  if (ignore_changed && refresh_on_ignore_change(ctx)) status_changed = true;
  if (!changed.empty() && refresh_changed_paths(ctx, changed)) status_changed = true;
  // Seam (inspection): schedule the tier-2 refresh with changed.size(), at least 1 after an
  // ignore-rule change.
  return status_changed;
}

}  // namespace qor::bridge
