// The task map: every registered task by id, and the task record each shares with the watchdog
// and the steering commands.
//
// Ownership: held by the registry; the tasks are shared (`std::shared_ptr<BgTask>`), so a caller
// that found one keeps it after the map forgot it.
//
// Threading: every call takes the map's mutex. Lock order: the map's mutex is the outermost lock;
// under it a call takes a task's mutex (counting and sorting live tasks, releasing handles) or the
// completion queue's (allocating an id), never both at once. It is never taken while a task's
// mutex is held, and process and file work happens without it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "bash_background/capture_files.h"
#include "bash_background/output/task_output.h"
#include "bash_background/persistence.h"
#include "bash_background/pty_process.h"

namespace qor::bash_background {

class CompletionQueue;

// A pipe-mode child, until its process handle is released (reaped, killed or dropped).
struct PipesChild {
  pid_t pid = -1;
};
// A pseudo-terminal child: the handle its threads report through.
using PtyChild = std::shared_ptr<pty_process::PtyHandle>;
using TaskChild = std::variant<std::monostate, PipesChild, PtyChild>;

// One task, shared by the registry's map, the watchdog and the steering commands. Lock order
// within a task: its reminder mutex, then its mutex; its mutex, then its terminal-time mutex.
struct BgTask {
  using Clock = std::chrono::steady_clock;

  BgTask(std::string id, std::string session, TaskPaths task_paths, Clock::time_point start, PersistedTask record,
         CaptureFiles files, TaskChild process)
      : task_id(std::move(id)),
        session_id(std::move(session)),
        paths(std::move(task_paths)),
        started(start),
        metadata(std::move(record)),
        capture_files(std::move(files)),
        child(std::move(process)) {}

  const std::string task_id;
  const std::string session_id;
  const TaskPaths paths;
  // Time limits and reminders measure from here.
  const Clock::time_point started;

  std::mutex reminder_mu;
  std::optional<Clock::time_point> last_reminder;
  std::mutex terminal_mu;
  std::optional<Clock::time_point> terminal_at;  // set once, when the task first ends

  // Held while a capture file of the task is cut (cap_capture.h), so that two cuts of one file
  // never overlap; taken under no other lock of the task, and the task's mutex may be taken under it.
  std::mutex capture_mu;

  // Guards everything below.
  std::mutex mu;
  PersistedTask metadata;
  CaptureFiles capture_files;
  TaskChild child;
  bool child_gone = false;    // the process handle was released
  bool child_reaped = false;  // the watchdog saw the pipes child exit
  std::optional<BgTaskStatus> pending_kill_status;
  // Per capture file cut with a hole (where the file system cannot collapse it): the end of the
  // range that reads as zeros, so a reader of a live capture starts here at the earliest.
  std::map<std::filesystem::path, std::uint64_t> trimmed_to;
  // The captured output of the finished pipes task, built once and then kept for the run.
  std::optional<output::TaskOutput> task_output;
};

// Live for the limit and the watchdog's sweep: running, or killing a pseudo-terminal task (a pipes
// task's kill ends within its call). A task still starting is not registered yet.
bool counts_as_live(const PersistedTask& record);

class TaskMap {
 public:
  // Registers a newly started task under its fresh id.
  void insert(std::shared_ptr<BgTask> task);
  // Registers a task found on disk or in the task table, in place of any of its id.
  void put(std::shared_ptr<BgTask> task);
  std::shared_ptr<BgTask> get(std::string_view task_id) const;

  std::size_t live_count() const;
  // The live tasks, oldest start first (then by id).
  std::vector<std::shared_ptr<BgTask>> live() const;
  // "bash-" and 8 lowercase hex digits, unused by any registered task and `queued` completion.
  tl::expected<std::string, std::string> allocate_id(const CompletionQueue& queued) const;

  // Forgets the tasks that `expired` selects (called under the map's mutex, it may take the
  // task's) and answers their ids and files.
  std::vector<std::pair<std::string, TaskPaths>> remove_if(const std::function<bool(BgTask&)>& expired);
  // Drops every task's process handle, with no signal and no wait, and forgets every task.
  void release_all();

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<BgTask>> tasks_;
};

}  // namespace qor::bash_background
