// Tasks found by id alone: records another bridge (or another session) left in the task table or
// on disk, taken into this bridge's registry without a process of its own. The watchdog then
// follows such a task through its exit marker and its recorded process.
//
// The lookup ignores sessions: the task id and the project decide. It reads records and never
// judges them; it writes nothing but quarantine moves and registry entries. An id that is no plain
// file name is never looked for.
//
// Main thread only (the steering commands).
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "bash_background/persistence.h"
#include "bash_background/registry.h"

namespace qor::bash_background {

// Registers `record` as a task without a process of this bridge (replacing an entry of the same
// id) and answers the entry. Its clock starts when the record says it started.
tl::expected<std::shared_ptr<BgTask>, std::string> register_replayed_task(BgTaskRegistry& registry,
                                                                          PersistedTask record, TaskPaths paths);

// Whether the task's record names `canonical_root` as its project (false without one).
bool task_belongs_to_root(BgTask& task, const std::filesystem::path& canonical_root);

// The task `task_id` of the project at `project_root`, from the task table, else from the session
// directories right under <storage_root>/bash-tasks (by name; the first match wins). A registered
// task of another project, an unreadable record or a miss give none.
std::shared_ptr<BgTask> find_task_relaxed(BgTaskRegistry& registry, std::string_view task_id,
                                          const std::filesystem::path& project_root,
                                          const std::filesystem::path& storage_root);

}  // namespace qor::bash_background
