/*
 * Finds a task by asking the registry first, then bringing stored records back into it and asking
 * again, and only then widening the search beyond the session.
 */
#include "bash_background/task_lookup.h"

#include "bash_background/relaxed_lookup.h"
#include "bash_background/replay.h"

namespace qor::bash_background {

namespace {

std::shared_ptr<BgTask> registered_for_session(BgTaskRegistry& registry, const TaskLookup& lookup) {
  auto task = registry.get(lookup.task_id);
  // An id registered for another session counts as not found here, which sends the caller on to
  // the replay.
  return task && task->session_id == lookup.session_id ? task : nullptr;
}

}  // namespace

std::shared_ptr<BgTask> find_task_for_command(BgTaskRegistry& registry, const TaskLookup& lookup) {
  if (auto task = registered_for_session(registry, lookup)) return task;
  (void)replay_tasks(registry, lookup.storage_root, lookup.session_id, std::nullopt);
  if (auto task = registered_for_session(registry, lookup)) return task;
  if (!lookup.project_root) return nullptr;
  return find_task_relaxed(registry, lookup.task_id, *lookup.project_root, lookup.storage_root);
}

}  // namespace qor::bash_background
