// ProjectIdentity: what configure establishes about the harness and the project: who is asking,
// which root, whether it is a linked git worktree, and why features run degraded. The context's
// slot of the project-context subsystem; it sits beside the configuration, below every engine, so
// that an engine can be handed the identity itself rather than the whole context.
//
// Lifetime: empty until the first configure, which replaces it whole (`set`), then updated only by
// the next configure and by the idle tick's file-watcher step (a degraded reason). Main thread only.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"

namespace qor::config {

struct ProjectIdentity {
  std::optional<Harness> harness;
  // The project root as configure resolved it (canonical).
  std::optional<std::filesystem::path> root;
  bool worktree_bridge = false;  // a linked git worktree must not build shared stores
  // The git directory shared by all worktrees of the repository; where its info/exclude lives.
  std::optional<std::filesystem::path> git_common_dir;
  std::vector<std::string> degraded_reasons;  // "home_root", "search_too_many_files:20000"
  // The cross-process lock of checkpoint changes, derived from the project root so that bridges on
  // one project exclude each other wherever they were started. Unset before configure.
  std::optional<std::filesystem::path> checkpoint_lock_path;

  // Configure step: the identity of a new project (`lock_path` is the project's checkpoint lock,
  // storage::checkpoint_lock_path). Degraded reasons are set later, once the project's state has
  // been reset.
  void set(Harness h, const std::filesystem::path& project_root, bool is_worktree,
           std::optional<std::filesystem::path> common_dir, std::filesystem::path lock_path);

  // Adds `reason` unless an equal one is already there.
  void add_degraded_reason(std::string_view reason);

  // Status part: "cache_role", "canonical_root", "degraded", "degraded_reasons".
  void add_status(nlohmann::json& snapshot) const;
};

}  // namespace qor::config
