/*
 * Keeps the registered tasks by id behind one mutex and hands them out as shared pointers. A new
 * task gets its id from allocate_id and is then registered with insert, while a recovered one goes
 * in through put. Live tasks are picked by reading each record under its own mutex, nested inside
 * the map's.
 */
#include "bash_background/task_map.h"

#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <tuple>

#include <fmt/format.h>

#include "bash_background/completion_queue.h"
#include "support/wall_clock.h"

namespace qor::bash_background {

namespace {

constexpr int kIdAttempts = 32;

// Four bytes from the kernel's random source; the clock and our pid when it cannot be used.
std::array<unsigned char, 4> random_bytes() {
  std::array<unsigned char, 4> out{};
  std::size_t got = 0;
  while (got < out.size()) {
    // A short read keeps what it got and asks for the rest, and an interrupted call is simply
    // repeated.
    const ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      const auto nanos = static_cast<std::uint32_t>(wall_clock::unix_nanos() % 1'000'000'000);
      const std::uint32_t v = nanos ^ static_cast<std::uint32_t>(::getpid());
      // The fallback overwrites all four bytes, lowest first: v = 0x0a0b0c0d gives the id
      // bash-0d0c0b0a.
      for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<unsigned char>(v >> (8 * i));
      return out;
    }
  }
  return out;
}

}  // namespace

bool counts_as_live(const PersistedTask& record) {
  return record.status == BgTaskStatus::Running ||
         (record.status == BgTaskStatus::Killing && record.mode == BgTaskMode::Pty);
}

void TaskMap::insert(std::shared_ptr<BgTask> task) {
  std::lock_guard lk(mu_);
  const std::string id = task->task_id;
  // emplace leaves an existing entry alone, so a task whose id is already taken would not be
  // registered; put replaces it instead.
  tasks_.emplace(id, std::move(task));
}

void TaskMap::put(std::shared_ptr<BgTask> task) {
  std::lock_guard lk(mu_);
  tasks_[task->task_id] = std::move(task);
}

std::shared_ptr<BgTask> TaskMap::get(std::string_view task_id) const {
  std::lock_guard lk(mu_);
  auto it = tasks_.find(std::string(task_id));
  return it == tasks_.end() ? nullptr : it->second;
}

std::size_t TaskMap::live_count() const {
  std::lock_guard lk(mu_);
  std::size_t live = 0;
  for (const auto& [id, task] : tasks_) {
    std::lock_guard task_lk(task->mu);
    if (counts_as_live(task->metadata)) ++live;
  }
  return live;
}

std::vector<std::shared_ptr<BgTask>> TaskMap::live() const {
  std::vector<std::shared_ptr<BgTask>> live;
  {
    std::lock_guard lk(mu_);
    for (const auto& [id, task] : tasks_) {
      std::lock_guard task_lk(task->mu);
      if (counts_as_live(task->metadata)) live.push_back(task);
    }
  }
  // Sorting needs no lock, since it works on a local list and compares only const members of the
  // tasks.
  std::sort(live.begin(), live.end(), [](const auto& a, const auto& b) {
    return std::tie(a->started, a->task_id) < std::tie(b->started, b->task_id);
  });
  return live;
}

tl::expected<std::string, std::string> TaskMap::allocate_id(const CompletionQueue& queued) const {
  for (int attempt = 0; attempt < kIdAttempts; ++attempt) {
    const auto bytes = random_bytes();
    std::string id = fmt::format("bash-{:02x}{:02x}{:02x}{:02x}", bytes[0], bytes[1], bytes[2], bytes[3]);
    // Locked only after the random bytes are drawn, and anew for each attempt. Nothing is
    // reserved: the id is claimed when insert runs.
    std::lock_guard lk(mu_);
    if (tasks_.count(id)) continue;
    if (!queued.holds(id)) return id;
  }
  return tl::unexpected(fmt::format("failed to allocate unique background task id after {} attempts", kIdAttempts));
}

std::vector<std::pair<std::string, TaskPaths>> TaskMap::remove_if(const std::function<bool(BgTask&)>& expired) {
  std::vector<std::pair<std::string, TaskPaths>> removed;
  std::lock_guard lk(mu_);
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    BgTask& task = *it->second;
    // The callback must not call back into this map, because the mutex is not recursive and would
    // deadlock.
    if (expired(task)) {
      // Copied before the erase, which may destroy the task if the map held the last pointer.
      removed.emplace_back(task.task_id, task.paths);
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
  return removed;
}

void TaskMap::release_all() {
  std::lock_guard lk(mu_);
  for (const auto& [id, task] : tasks_) {
    // The handle only: no signal and no wait, so the command runs on and writes its marker.
    std::lock_guard task_lk(task->mu);
    task->child = std::monostate{};
    // Tells those still holding the task after the map forgot it that its handle is gone.
    task->child_gone = true;
  }
  // Cleared only after the loop, when no task mutex is held here, since dropping the last pointer
  // destroys the task and its mutex.
  tasks_.clear();
}

}  // namespace qor::bash_background
