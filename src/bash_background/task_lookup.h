// How the steering commands find a task by id: the session's own registered task, else the same
// after the session's records were replayed, else (when a project is configured) the task of any
// session of the project, by the relaxed lookup. Replay and persistence failures never fail the
// lookup; they only leave it with less to find.
//
// Main thread only (bash_status, bash_kill).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "bash_background/registry.h"

namespace qor::bash_background {

struct TaskLookup {
  std::string_view task_id;
  std::string_view session_id;
  std::filesystem::path storage_root;  // the configured storage directory, else the default root
  std::optional<std::filesystem::path> project_root;  // the configured one
};

// The task, or none ("background task not found: {id}" to the agent).
std::shared_ptr<BgTask> find_task_for_command(BgTaskRegistry& registry, const TaskLookup& lookup);

}  // namespace qor::bash_background
