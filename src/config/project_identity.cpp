/*
 * Holds what configure learned about the project and renders it as status fields.
 */
#include "config/project_identity.h"

#include <algorithm>

namespace qor::config {

// Leaves degraded_reasons as they are, so reasons of an earlier project remain until something
// else clears them.
void ProjectIdentity::set(Harness h, const std::filesystem::path& project_root, bool is_worktree,
                          std::optional<std::filesystem::path> common_dir, std::filesystem::path lock_path) {
  harness = h;
  root = project_root;
  worktree_bridge = is_worktree;
  git_common_dir = std::move(common_dir);
  checkpoint_lock_path = std::move(lock_path);
}

void ProjectIdentity::add_degraded_reason(std::string_view reason) {
  if (std::find(degraded_reasons.begin(), degraded_reasons.end(), reason) == degraded_reasons.end()) {
    degraded_reasons.emplace_back(reason);
  }
}

void ProjectIdentity::add_status(nlohmann::json& snap) const {
  snap["degraded"] = !degraded_reasons.empty();
  snap["degraded_reasons"] = degraded_reasons;
  // The root is tested first: before configure worktree_bridge is false, which alone would read as
  // "main".
  snap["cache_role"] = !root ? "not_initialized" : worktree_bridge ? "worktree" : "main";
  snap["canonical_root"] = root ? nlohmann::json(root->string()) : nlohmann::json(nullptr);
}

}  // namespace qor::config
