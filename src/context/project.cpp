/*
 * Holds which project the bridge serves and writes it out as status fields; set replaces the
 * identity but leaves the degraded reasons collected so far.
 */
#include "context/project.h"

#include <algorithm>

#include "search_index/cache_root.h"

namespace qor::context {

void ProjectIdentity::set(config::Harness h, const std::filesystem::path& project_root, bool is_worktree,
                          std::optional<std::filesystem::path> common_dir, std::string_view project_key) {
  harness = h;
  root = project_root;
  worktree_bridge = is_worktree;
  git_common_dir = std::move(common_dir);
  // The directory is named after the project key, so bridges with the same key and cache root
  // share one lock file.
  checkpoint_lock_path =
      search_index::default_cache_root(std::nullopt) / "checkpoints" / std::string(project_key) / "checkpoint.lock";
}

void ProjectIdentity::add_degraded_reason(std::string_view reason) {
  // A repeated reason is dropped, and the order of first appearance is kept.
  if (std::find(degraded_reasons.begin(), degraded_reasons.end(), reason) == degraded_reasons.end()) {
    degraded_reasons.emplace_back(reason);
  }
}

void ProjectIdentity::add_status(nlohmann::json& snap) const {
  snap["degraded"] = !degraded_reasons.empty();
  snap["degraded_reasons"] = degraded_reasons;
  // Without a root the role is "not_initialized", whatever worktree_bridge holds.
  snap["cache_role"] = !root ? "not_initialized" : worktree_bridge ? "worktree" : "main";
  snap["canonical_root"] = root ? nlohmann::json(root->string()) : nlohmann::json(nullptr);
}

}  // namespace qor::context
