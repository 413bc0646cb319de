/*
 * Finds a background task by id and project and brings its stored record back into the registry.
 * find_task_relaxed asks the task table first and turns to the session directories when the table
 * is unavailable, fails or has no row; either way the record passes through take_found, which
 * prefers an entry already registered. register_replayed_task builds such an entry without a child
 * process, and the session replay uses it too. Ids must be plain file names before paths are made
 * from them, and unusable files met on disk go to quarantine.
 */
#include "bash_background/relaxed_lookup.h"

#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>

#include "bash_background/quarantine.h"
#include "bash_background/replay.h"
#include "bash_background/task_table.h"
#include "storage/project_key.h"
#include "support/log.h"
#include "support/paths.h"
#include "support/wall_clock.h"

namespace qor::bash_background {
namespace fs = std::filesystem;

namespace {

// The registered task when it is of the project; else the record, registered now.
std::shared_ptr<BgTask> take_found(BgTaskRegistry& registry, std::string_view task_id, const PersistedTask& record,
                                   const fs::path& canonical_root, const fs::path& storage_root) {
  // An entry already registered decides alone: if it belongs to another project the answer is null
  // and the record just read is dropped.
  if (auto task = registry.get(task_id)) return task_belongs_to_root(*task, canonical_root) ? task : nullptr;
  // The record carries its own id, which the check of the asked id did not cover, and the next
  // line turns it into file names.
  if (!is_plain_task_id(record.task_id)) return nullptr;
  const TaskPaths paths = task_file_paths(storage_root, record.session_id, record.task_id);
  if (!register_replayed_task(registry, record, paths)) return nullptr;
  return registry.get(task_id);
}

// The table stage: none when the disk must be looked at, else its answer (which may be none).
std::optional<std::shared_ptr<BgTask>> look_in_table(BgTaskRegistry& registry, std::string_view task_id,
                                                     const fs::path& project_root, const fs::path& canonical_root,
                                                     const fs::path& storage_root) {
  const db::StateDbHandle handle = registry.db();
  const std::optional<std::string> harness = handle ? registry.harness() : std::nullopt;
  if (!handle || !harness) {
    log::info(kRegistryLogTarget, "bash task relaxed DB unavailable for {}; falling back to disk", task_id);
    return std::nullopt;
  }
  std::optional<BashTaskRow> row;
  {
    auto guard = handle->lock();
    if (!guard) {
      log::warn(kRegistryLogTarget, "bash task relaxed DB lookup failed for {}; falling back to disk: {}", task_id,
                guard.error());
      return std::nullopt;
    }
    auto found = find_task_row(guard->conn(), *harness, storage::project_cache_key(project_root), task_id);
    if (!found) {
      log::warn(kRegistryLogTarget, "bash task relaxed DB lookup failed for {}; falling back to disk: {}", task_id,
                found.error().message);
      return std::nullopt;
    }
    // Moved out of the block so that the database guard is released before the task is registered.
    row = std::move(*found);
  }
  if (!row) {
    log::info(kRegistryLogTarget, "bash task relaxed DB miss for {}; falling back to disk", task_id);
    return std::nullopt;
  }
  // A null pointer from here is still an answer: the optional holds it, so the disk is not
  // searched.
  return take_found(registry, task_id, task_from_row(*row), canonical_root, storage_root);
}

std::shared_ptr<BgTask> look_on_disk(BgTaskRegistry& registry, std::string_view task_id,
                                     const fs::path& canonical_root, const fs::path& storage_root) {
  std::error_code ec;
  fs::directory_iterator it(storage_root / "bash-tasks", ec);
  if (ec) return nullptr;
  std::vector<fs::path> dirs;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    if (fs::symlink_status(it->path(), ec).type() == fs::file_type::directory) dirs.push_back(it->path());
  }
  // Directory order is unspecified; sorting lets the same session win every time when two hold the
  // same id.
  std::sort(dirs.begin(), dirs.end());
  for (const fs::path& dir : dirs) {
    const fs::path candidate = dir / (std::string(task_id) + ".json");
    struct stat st{};
    // A session without this file is an ordinary case; without this test the failed read below
    // would be logged and lead to a quarantine move.
    if (::stat(candidate.c_str(), &st) != 0) continue;
    auto record = read_task_json(candidate);
    std::string fault;
    if (!record) {
      fault = record.error().text();
    } else if (!is_plain_task_id(record->task_id)) {
      fault = fmt::format("task id is not a plain file name: {:?}", record->task_id);
    }
    if (!fault.empty()) {
      log::warn(kRegistryLogTarget, "quarantining invalid background task metadata {} during relaxed lookup: {}",
                candidate.native(), fault);
      if (auto moved = quarantine_task_metadata(storage_root, dir, candidate, QuarantineKind::Invalid); !moved)
        log::warn(kRegistryLogTarget, "failed to quarantine invalid background task metadata {}: {}",
                  candidate.native(), moved.error());
      continue;
    }
    // A readable record of another project, or of none, is passed over and the search goes on in
    // the next session.
    if (!record->project_root || !same_project_root(*record->project_root, canonical_root)) continue;
    return take_found(registry, task_id, *record, canonical_root, storage_root);
  }
  return nullptr;
}

}  // namespace

tl::expected<std::shared_ptr<BgTask>, std::string> register_replayed_task(BgTaskRegistry& registry,
                                                                          PersistedTask record, TaskPaths paths) {
  using Clock = BgTaskRegistry::Clock;
  const Clock::time_point now = registry.now();
  const std::uint64_t wall_now = wall_clock::unix_millis();
  // A start time ahead of the wall clock counts as age 0 instead of wrapping round. With wall_now
  // 10,000 and started_at 4,000 the age is 6,000 ms; a steady clock that has reached just 5,000 ms
  // then makes `started` equal to now.
  const std::uint64_t age_ms = wall_now > record.started_at ? wall_now - record.started_at : 0;
  // A steady clock younger than the task's age cannot go back that far.
  const auto age = std::chrono::milliseconds(age_ms);
  const Clock::time_point started = now.time_since_epoch() >= age ? now - age : now;
  CaptureFiles capture = record.mode == BgTaskMode::Pty ? CaptureFiles(PtyCaptureFile{paths.pty})
                                                          : CaptureFiles(PipeCaptureFiles{paths.stdout, paths.stderr});
  // Copied out first: the record is moved into the task below, and the status is still needed
  // after that.
  const BgTaskStatus status = record.status;
  std::string id = record.task_id, session = record.session_id;
  auto task = std::make_shared<BgTask>(std::move(id), std::move(session), std::move(paths), started, std::move(record),
                                       std::move(capture), TaskChild{});
  task->child_gone = true;
  // Both times count from this registration, not from the record: a task that ended hours ago is
  // terminal since now.
  if (status == BgTaskStatus::Running) task->last_reminder = now;
  if (is_terminal(status)) task->terminal_at = now;
  registry.adopt(task);
  return task;
}

bool task_belongs_to_root(BgTask& task, const fs::path& canonical_root) {
  std::optional<fs::path> root;
  {
    std::lock_guard lk(task.mu);
    // Copied under the lock and compared after it, so the task's mutex is not held while the path
    // is resolved.
    root = task.metadata.project_root;
  }
  return root && same_project_root(*root, canonical_root);
}

std::shared_ptr<BgTask> find_task_relaxed(BgTaskRegistry& registry, std::string_view task_id,
                                          const fs::path& project_root, const fs::path& storage_root) {
  // An id becomes a file name below: one with a separator or a dot name would lead outside.
  if (!is_plain_task_id(task_id)) return nullptr;
  const fs::path canonical_root = paths::canonical_or_same(project_root);
  if (auto answered = look_in_table(registry, task_id, project_root, canonical_root, storage_root)) return *answered;
  return look_on_disk(registry, task_id, canonical_root, storage_root);
}

}  // namespace qor::bash_background
