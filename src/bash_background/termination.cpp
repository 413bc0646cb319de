// How tasks end: the outcome an exit marker tells, the kill of a task with its whole process
// group, and the one table that maps each way of ending to a status, an exit code and a reason.
//
// Every terminal status is written once, under the task's mutex: the record file first, then the
// row, then the in-memory record. The map lock is never held here.
#include "bash_background/termination.h"

#include <sys/wait.h>

#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "bash_background/registry.h"
#include "support/log.h"
#include "support/process.h"
#include "support/wall_clock.h"

namespace qor::bash_background {

namespace {

// Reaps a pipes child that has exited (or is no longer ours to wait for).
bool reap_if_exited(pid_t pid) {
  int status = 0;
  const pid_t r = ::waitpid(pid, &status, WNOHANG);
  return r == pid || (r < 0 && errno == ECHILD);
}

void reap_blocking(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Lets go of the process: a pipes child is reaped (its wrapper exits right after its marker); a
// pseudo-terminal handle is dropped, and its reader's flag handed back, since the reader may still
// be draining the terminal.
std::shared_ptr<std::atomic<bool>> release_process(BgTask& task) {
  std::shared_ptr<std::atomic<bool>> reader_done;
  if (auto* child = std::get_if<PipesChild>(&task.child)) {
    if (!reap_if_exited(child->pid)) reap_blocking(child->pid);
  } else if (auto* pty = std::get_if<PtyChild>(&task.child); pty && *pty) {
    reader_done = (*pty)->reader_done;
  }
  task.child = std::monostate{};
  task.child_gone = true;
  return reader_done;
}

// The capture is complete once the reader has ended; a process that inherited the terminal may
// keep it open, so the wait is short.
void await_reader(const std::shared_ptr<std::atomic<bool>>& reader_done) {
  for (int i = 0; reader_done && i < 20 && !reader_done->load(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

}  // namespace

TaskOutcome outcome_of_marker(const ExitMarker& marker, BgTaskMode mode, std::optional<BgTaskStatus> pending_kill) {
  if (!marker.killed) {
    if (marker.code == 0) return {BgTaskStatus::Completed, 0, std::nullopt};
    return {BgTaskStatus::Failed, marker.code, std::nullopt};
  }
  if (mode == BgTaskMode::Pty && pending_kill == BgTaskStatus::TimedOut) return outcome_of_kill(KillReason::TimedOut);
  return outcome_of_kill(KillReason::Killed);
}

TaskOutcome outcome_of_kill(KillReason reason) {
  if (reason == KillReason::TimedOut) return {BgTaskStatus::TimedOut, kTimedOutExitCode, std::nullopt};
  return {BgTaskStatus::Killed, std::nullopt, std::nullopt};
}

TaskOutcome vanished_outcome() {
  return {BgTaskStatus::Failed, std::nullopt, std::string(kVanishedReason)};
}

PersistedTask terminal_record(PersistedTask base, const TaskOutcome& outcome, bool watched) {
  base.status = outcome.status;
  base.exit_code = outcome.exit_code;
  base.status_reason = outcome.reason;
  const std::uint64_t now = wall_clock::unix_millis();
  base.finished_at = now;
  base.duration_ms = now > base.started_at ? now - base.started_at : 0;
  base.child_pid.reset();
  base.schema_version = kTaskSchemaVersion;
  // An acknowledgement that came while the task ran holds: its end is then not reported.
  base.completion_delivered = base.completion_delivered || watched || !base.notify_on_completion;
  return base;
}

PersistedTask already_terminal_record(PersistedTask disk, bool watched) {
  disk.completion_delivered = disk.completion_delivered || watched || !disk.notify_on_completion;
  disk.schema_version = kTaskSchemaVersion;
  return disk;
}

bool owns_recorded_process(const PersistedTask& record) {
  if (!record.child_pid || *record.child_pid == 0 || *record.child_pid > 0x7fffffffu) return false;
  const auto pid = static_cast<pid_t>(*record.child_pid);
  const auto info = process::process_info(pid);
  if (!info || info->zombie || info->session != pid) return false;
  if (record.start_ticks) return info->start_ticks == *record.start_ticks;
  // A record that does not know the start in ticks: the wall-clock start, known to the clock tick
  // and derived from the time since boot, with a little slack.
  return info->started_unix_ms + kStartSlackMs >= record.started_at &&
         info->started_unix_ms <= record.started_at + kOwnStartWindowMs;
}

void end_recorded_group(const PersistedTask& record) {
  // Without a handle the recorded ids may name a stranger by now: the process must still lead
  // the session (and so the group) it was started in.
  if (!record.pgid || !record.child_pid ||
      static_cast<std::int64_t>(*record.pgid) != static_cast<std::int64_t>(*record.child_pid) ||
      !owns_recorded_process(record))
    return;
  process::terminate_process_group(*record.pgid, {}, process::GroupWait::Group);
}

void BgTaskRegistry::mark_terminal_time(BgTask& task) const {
  std::lock_guard lk(task.terminal_mu);
  if (!task.terminal_at) task.terminal_at = now();
}

tl::expected<void, std::string> BgTaskRegistry::finish_task(const std::shared_ptr<BgTask>& task, EndRoad road) {
  {
    // Until the waiter has written it, a marker is the kill path's or absent.
    std::lock_guard lk(task->mu);
    if (auto* pty = std::get_if<PtyChild>(&task->child); pty && *pty && !(*pty)->exited->load()) return {};
  }
  auto marker = read_exit_marker(task->paths.exit);
  if (!marker) return tl::unexpected(fmt::format("failed to read exit marker: {}", os_error_text(marker.error())));
  if (!*marker) return {};
  const bool watched = task_has_watches(task->task_id);
  std::shared_ptr<std::atomic<bool>> reader_done;
  {
    std::lock_guard lk(task->mu);
    if (is_terminal(task->metadata.status)) {
      task->pending_kill_status.reset();
      return {};
    }
    const auto pending = task->pending_kill_status;
    task->pending_kill_status.reset();
    auto disk = read_task_json(task->paths.json);
    if (!disk) return tl::unexpected(fmt::format("failed to persist terminal state: {}", disk.error().text()));
    PersistedTask record = is_terminal(disk->status)
                               ? already_terminal_record(std::move(*disk), watched)
                               : terminal_record(std::move(*disk), outcome_of_marker(**marker, disk->mode, pending),
                                                 watched);
    if (auto written = write_record_(task->paths.json, record); !written)
      return tl::unexpected(fmt::format("failed to persist terminal state: {}", written.error().text()));
    persist_task_db(task->paths, record);
    task->metadata = std::move(record);
    mark_terminal_time(*task);
    reader_done = release_process(*task);
  }
  await_reader(reader_done);
  if (road == EndRoad::Watchdog) {
    hand_end_to_watchdog(task, true);
    return {};
  }
  poll_task_watches(task);
  return complete_if_terminal(task);
}

tl::expected<PersistedTask, std::string> BgTaskRegistry::kill_task(std::string_view task_id,
                                                                   std::string_view session_id, KillReason reason,
                                                                   EndRoad road) {
  const auto task = get(task_id);
  if (!task || task->session_id != session_id)
    return tl::unexpected(fmt::format("background task not found: {}", task_id));
  bool ended = false;
  auto killed = kill_locked(*task, reason, ended);
  // The completion is built outside the task's mutex: it reads files and may compress.
  if (killed && ended) {
    if (road == EndRoad::Watchdog) {
      hand_end_to_watchdog(task, false);
    } else if (auto completed = complete_if_terminal(task); !completed) {
      return tl::unexpected(completed.error());
    }
  }
  return killed;
}

tl::expected<PersistedTask, std::string> BgTaskRegistry::kill_locked(BgTask& task, KillReason reason,
                                                                     bool& ended) {
  // The answer does not wait for the task files to reach the device (persistence.h).
  DeferredFlush deferred;
  std::unique_lock lk(task.mu);
  if (is_terminal(task.metadata.status)) {
    task.pending_kill_status.reset();
    return task.metadata;
  }
  const bool watched = task_has_watches(task.task_id);

  // The process ended before the kill: its own outcome stands.
  if (auto marker = read_exit_marker(task.paths.exit); marker && *marker) {
    PersistedTask record = terminal_record(task.metadata, outcome_of_marker(**marker, BgTaskMode::Pipes, {}), watched);
    task.pending_kill_status.reset();
    mark_terminal_time(task);
    release_process(task);
    if (auto written = write_record_(task.paths.json, record); !written)
      return tl::unexpected(fmt::format("failed to persist terminal state: {}", written.error().text()));
    persist_task_db(task.paths, record);
    task.metadata = std::move(record);
    ended = true;
    return task.metadata;
  }

  if (task.metadata.status != BgTaskStatus::Killing) {
    task.metadata.status = BgTaskStatus::Killing;
    if (auto written = persist_task(task.paths, task.metadata); !written)
      return tl::unexpected(fmt::format("failed to persist killing state: {}", written.error().text()));
    if (reason == KillReason::TimedOut && task.metadata.mode == BgTaskMode::Pty)
      task.pending_kill_status = BgTaskStatus::TimedOut;
  }

  // The waiter writes "killed" once the child is gone; the next sweep's finish makes the task
  // terminal. A restored task has no waiter: it ends below like a pipes task without a handle.
  if (task.metadata.mode == BgTaskMode::Pty) {
    if (auto* pty = std::get_if<PtyChild>(&task.child); pty && *pty) {
      pty_process::PtyHandle& handle = **pty;
      handle.kill_requested->store(true);
      if (!handle.killer->kill() && errno != ESRCH)
        log::warn(kRegistryLogTarget, "failed to kill PTY background bash task {}: {}", task.task_id,
                  os_error_text(errno));
      if (handle.pid) {
        const auto exited = handle.exited;
        process::terminate_process_group(
            static_cast<pid_t>(*handle.pid), [&] { return exited->load(); }, process::GroupWait::Group);
      }
      handle.master = fs_atomic::FileHandle();
      return task.metadata;
    }
  }

  // The whole group goes, members that ignore SIGTERM included; our child is reaped meanwhile.
  if (auto* child = std::get_if<PipesChild>(&task.child)) {
    const pid_t pid = child->pid;
    bool reaped = false;
    const pid_t pgid = task.metadata.pgid.value_or(pid);
    process::terminate_process_group(
        pgid, [&] { return reaped = reaped || reap_if_exited(pid); }, process::GroupWait::Group);
    if (!reaped) reap_blocking(pid);
    task.child = std::monostate{};
  } else {
    end_recorded_group(task.metadata);
  }
  task.child_gone = true;

  if (!std::filesystem::exists(task.paths.exit)) {
    if (auto written = write_file_atomically(task.paths.exit, "killed", "kill"); !written)
      return tl::unexpected(fmt::format("failed to write kill marker: {}", os_error_text(written.error())));
  }
  PersistedTask record = terminal_record(task.metadata, outcome_of_kill(reason), watched);
  task.pending_kill_status.reset();
  mark_terminal_time(task);
  if (auto written = write_record_(task.paths.json, record); !written)
    return tl::unexpected(fmt::format("failed to persist killed state: {}", written.error().text()));
  persist_task_db(task.paths, record);
  task.metadata = std::move(record);
  ended = true;
  return task.metadata;
}

}  // namespace qor::bash_background
