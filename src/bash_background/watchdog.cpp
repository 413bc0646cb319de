// The watchdog's thread and loop, and the registry's sweep steps it runs. The sweep goes through
// the tasks in start order, so tasks that end together are recorded and reported in the same
// order every run. All file and process work happens outside the map lock.
#include "bash_background/watchdog.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "bash_background/cap_capture.h"
#include "bash_background/frames.h"
#include "bash_background/registry.h"
#include "bash_background/termination.h"
#include "support/log.h"

namespace qor::bash_background {
namespace fs = std::filesystem;

namespace {

using Clock = BgTaskRegistry::Clock;

// A tick that fell due while the thread was busy fires once, and the next one a full period later.
Clock::time_point next_tick(Clock::time_point due, Clock::time_point now, Clock::duration period) {
  return due + period > now ? due + period : now + period;
}

// Whether `elapsed` has reached `ms`. Compared in whole milliseconds, so that every value holds
// as given: one beyond what the clock can count is simply never reached.
bool reached(Clock::duration elapsed, std::uint64_t ms) {
  const auto whole = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  return whole >= 0 && static_cast<std::uint64_t>(whole) >= ms;
}

}  // namespace

Watchdog::Watchdog() {
  auto [tx, rx] = make_channel<char>();
  wake_tx_ = std::move(tx);
  wake_rx_.emplace(std::move(rx));
}

Watchdog::~Watchdog() {
  // The thread holds the registry until it ends, so it has ended unless this is its own last
  // reference going.
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      stopping_.store(true);
      wake();
      thread_.join();
    }
  }
}

void Watchdog::start(BgTaskRegistry& registry) {
  std::lock_guard lk(mu_);
  if (!wake_rx_ || stopping_.load()) return;
  thread_ = std::thread(run_watchdog, registry.shared_from_this(), std::move(*wake_rx_));
  wake_rx_.reset();
}

void Watchdog::wake() { wake_tx_.send('w'); }

void Watchdog::stop() {
  stopping_.store(true);
  wake();
  std::lock_guard lk(mu_);
  // A detached thread would run on through static destruction at exit.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void run_watchdog(std::shared_ptr<BgTaskRegistry> registry, Receiver<char> wake_rx) {
  const auto start = Clock::now();
  auto next_sweep = start + kSweepPeriod;
  auto next_discard = start + kDiscardPeriod;
  while (!registry->shutting_down()) {
    std::optional<char> message;
    const RecvStatus got = wake_rx.recv_until(std::min(next_sweep, next_discard), message);
    if (got == RecvStatus::Closed) break;
    const bool woken = got == RecvStatus::Value;
    // Wake-ups queued meanwhile ask for the same sweep.
    while (woken && wake_rx.try_recv(message) == RecvStatus::Value) {
    }
    const auto now = Clock::now();
    if (now >= next_discard) {
      registry->discard_expired();
      next_discard = next_tick(next_discard, now, kDiscardPeriod);
      continue;
    }
    const bool ticked = now >= next_sweep;
    if (ticked) next_sweep = next_tick(next_sweep, now, kSweepPeriod);
    if (!ticked && !woken) continue;
    if (registry->shutting_down()) break;
    registry->sweep();
  }
}

void BgTaskRegistry::sweep() {
  complete_handed_ends();
  for (const auto& task : tasks_.live()) sweep_task(task);
}

void BgTaskRegistry::hand_end_to_watchdog(const std::shared_ptr<BgTask>& task, bool scan_watches) {
  {
    std::lock_guard lk(handed_mu_);
    handed_ends_.push_back({task, scan_watches});
  }
  wake();
}

void BgTaskRegistry::complete_handed_ends() {
  std::vector<HandedEnd> ends;
  {
    std::lock_guard lk(handed_mu_);
    ends.swap(handed_ends_);
  }
  for (const auto& end : ends) {
    if (end.scan_watches) poll_task_watches(end.task);
    (void)complete_if_terminal(end.task);
  }
}

void BgTaskRegistry::bound_live_captures(const std::shared_ptr<BgTask>& task) {
  CaptureFiles capture;
  CaptureBound bound;
  bound.slack = kLiveCaptureSlackBytes;
  bound.writer = CaptureBound::Writer::Live;
  {
    std::lock_guard lk(task->mu);
    if (!counts_as_live(task->metadata)) return;
    capture = task->capture_files;
  }
  std::lock_guard capture_lk(task->capture_mu);
  for (const auto& [key, path] : scan_keys(task->task_id, capture)) {
    const auto cut = bound_capture_file(path, bound);
    if (!cut) continue;
    if (cut->removed > 0) {
      watches_.follow_cut(key, *cut);
    } else {
      std::lock_guard lk(task->mu);
      auto& floor = task->trimmed_to[path];
      floor = std::max(floor, cut->gone_to);
    }
  }
}

void BgTaskRegistry::sweep_task(const std::shared_ptr<BgTask>& task) {
  (void)finish_task(task);
  poll_task_watches(task, kSweepScanBytes);
  std::optional<std::uint64_t> timeout_ms;
  {
    std::lock_guard lk(task->mu);
    if (!counts_as_live(task->metadata)) return;
    timeout_ms = task->metadata.timeout_ms;
  }
  const auto age = std::max(now() - task->started, Clock::duration::zero());
  if (timeout_ms && reached(age, *timeout_ms)) {
    (void)kill_task(task->task_id, task->session_id, KillReason::TimedOut);
    return;
  }
  remind(*task);
  check_process(task);
  bound_live_captures(task);
}

void BgTaskRegistry::remind(BgTask& task) {
  const std::uint64_t interval = reminder_interval_ms.load();
  if (!reminder_enabled.load() || interval == 0) return;
  const auto at = now();
  std::lock_guard reminder_lk(task.reminder_mu);
  const auto base = task.last_reminder.value_or(task.started);
  if (!reached(at - base, interval)) return;
  std::string command;
  {
    std::lock_guard lk(task.mu);
    command = task.metadata.command;
  }
  task.last_reminder = at;
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(at - task.started).count();
  send_frame(to_frame(BashLongRunningFrame{task.task_id, task.session_id, std::move(command),
                                           elapsed < 0 ? 0 : static_cast<std::uint64_t>(elapsed)}));
}

void BgTaskRegistry::send_frame(bridge::PushFrame frame) const {
  if (!frame_sink_) return;
  if (auto sink = frame_sink_->get()) (*sink)(std::move(frame));
}

void BgTaskRegistry::check_process(const std::shared_ptr<BgTask>& task) {
  std::unique_lock lk(task->mu);
  if (auto* child = std::get_if<PipesChild>(&task->child)) {
    int status = 0;
    const pid_t r = ::waitpid(child->pid, &status, WNOHANG);
    if (r == child->pid || (r < 0 && errno == ECHILD)) {
      task->child_reaped = r == child->pid;
      task->child_gone = true;
      task->child = std::monostate{};
    }
    return;
  }
  if (auto* pty = std::get_if<PtyChild>(&task->child); pty && *pty) {
    if (!(*pty)->exited->load()) return;
    lk.unlock();
    (void)finish_task(task);
    return;
  }
  if (!task->child_gone || task->metadata.mode != BgTaskMode::Pipes) return;
  const bool gone = task->child_reaped || (task->metadata.child_pid && !owns_recorded_process(task->metadata));
  if (!gone || !counts_as_live(task->metadata)) return;
  // A marker that appeared meanwhile is the next sweep's to record.
  if (auto marker = read_exit_marker(task->paths.exit); marker && *marker) return;
  const bool watched = task_has_watches(task->task_id);
  auto disk = read_task_json(task->paths.json);
  if (!disk) return;
  PersistedTask record = is_terminal(disk->status) ? already_terminal_record(std::move(*disk), watched)
                                                   : terminal_record(std::move(*disk), vanished_outcome(), watched);
  if (!write_record_(task->paths.json, record)) return;
  persist_task_db(task->paths, record);
  task->metadata = std::move(record);
  task->pending_kill_status.reset();
  mark_terminal_time(*task);
  lk.unlock();
  (void)complete_if_terminal(task);
}

void BgTaskRegistry::discard_expired() {
  const auto at = now();
  // A clock younger than the age cannot go back that far: every candidate qualifies.
  const std::optional<Clock::time_point> cutoff =
      at.time_since_epoch() >= kDiscardAge ? std::optional(at - kDiscardAge) : std::nullopt;
  const auto removed = tasks_.remove_if([&](BgTask& task) {
    std::lock_guard task_lk(task.mu);
    std::lock_guard terminal_lk(task.terminal_mu);
    return is_terminal(task.metadata.status) && task.metadata.completion_delivered && task.terminal_at &&
           (!cutoff || *task.terminal_at <= *cutoff);
  });
  for (const auto& [id, paths] : removed) {
    watches_.forget(id);
    if (auto deleted = delete_task_bundle(paths); !deleted) {
      log::warn(kRegistryLogTarget, "failed to delete persisted background task bundle {}: {}", id,
                os_error_text(deleted.error()));
    } else {
      log::debug(kRegistryLogTarget, "deleted persisted background task bundle {}", id);
    }
  }
}

}  // namespace qor::bash_background
