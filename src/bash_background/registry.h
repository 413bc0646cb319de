// The background task registry: the one owner of every shell task of the running bridge, and
// `spawn`, which turns one `bash` request into a running task and answers at once with its id.
//
// A task's state lives in its record (persistence.h), written to its file first and then mirrored
// as a row; the file is the reference. A started process is either registered as a running task or
// killed with its group and forgotten with its files: the bridge never leaves a command running
// that nobody tracks. Pipe-mode tasks have no thread of their own: their output goes straight into
// files and their end is read from the exit marker the wrapper writes, so they outlive the bridge.
//
// The registry is a façade over four parts, each with its own lock: the task map (task_map.h), the
// completion queue (completion_queue.h), the watchdog (watchdog.h) and the tasks' output watches
// (task_watches.h). It decides; they keep their state.
//
// Ownership: always held through a shared_ptr (the module's, and the watchdog thread's, which
// `shutdown` ends and joins: a thread left running would go on through static destruction).
//
// Threading: `spawn` runs on the main thread only, so the limit check and the insertion are not
// raced. The watchdog thread and the steering commands share tasks through their own mutexes;
// every decision about a task is taken under its mutex, so whichever caller comes first ends it
// and the other finds it terminal. Lock order, outer first: the task map's, then the completion
// queue's or a task's mutex; a task's reminder mutex, then its mutex; a task's mutex, then its
// terminal-time mutex or the watches'. The task map's is never taken while a task's mutex is held,
// and process and file work happens without it.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "bash_background/capture_files.h"
#include "bash_background/completion_queue.h"
#include "bash_background/output/task_output.h"
#include "bash_background/persistence.h"
#include "bash_background/task_map.h"
#include "bash_background/task_watches.h"
#include "bash_background/watchdog.h"
#include "bash_background/watches.h"
#include "compress/compress_result.h"
#include "config/config.h"
#include "db/state_db.h"
#include "support/channel.h"
#include "support/stdout_writer.h"

namespace qor::bash_background {

inline constexpr std::string_view kRegistryLogTarget = "qor::bash_background::registry";

// Every task has a time limit; this one when the request names none (30 minutes).
inline constexpr std::uint64_t kDefaultTimeoutMs = 1'800'000;

// What the `bash` command hands over for one task.
struct SpawnRequest {
  std::string session_id = "__default__";
  std::string command;
  std::optional<std::string> workdir;  // as given: neither resolved nor checked
  std::map<std::string, std::string> env;  // already screened by the shell tool
  std::optional<std::uint64_t> timeout_ms;
  bool background = false;
  bool pty = false;
  bool notify_on_completion = true;
  bool compressed = true;
  std::uint16_t pty_rows = 24;
  std::uint16_t pty_cols = 80;
};

// What `spawn` reads of the application context, copied for the call.
struct SpawnSettings {
  bool background_enabled = false;  // experimental_bash_background
  std::uint64_t max_tasks = 8;      // max_background_bash_tasks, at least 1
  std::optional<std::filesystem::path> project_root;  // the configured one
  std::filesystem::path storage_root;                  // the configured storage, else the default root
};

struct SpawnedTask {
  std::string task_id;
  BgTaskMode mode = BgTaskMode::Pipes;
};

struct SpawnFailure {
  // The request asked for a background or pseudo-terminal task while they are switched off.
  bool feature_disabled = false;
  // As many tasks are live as the configuration allows.
  bool limit_exceeded = false;
  std::string message;
};

// How a kill ends a task: at the agent's request, or because its time limit ran out.
enum class KillReason { Killed, TimedOut };

// Where the work that follows a task's end is done (the last scan of its watches, its output read
// and compressed, its completion delivered): on the calling thread, or handed to the watchdog so
// that a command answers without waiting for it.
enum class EndRoad { Here, Watchdog };

// The watchdog's ticks: the sweep of live tasks, and the discard of tasks that ended long ago.
inline constexpr std::chrono::milliseconds kSweepPeriod{500};
inline constexpr std::chrono::milliseconds kDiscardPeriod{60'000};
// A terminal task whose completion was delivered is forgotten, with its files, this long after.
inline constexpr std::chrono::seconds kDiscardAge{3600};
// The most of each capture that the output watches read in one sweep: a writer faster than that
// is followed over the next sweeps.
inline constexpr std::uint64_t kSweepScanBytes = 8ull << 20;
// How far a live capture may grow past its bound (cap_capture.h) before a sweep cuts it again.
inline constexpr std::uint64_t kLiveCaptureSlackBytes = 16ull << 20;

class BgTaskRegistry : public std::enable_shared_from_this<BgTaskRegistry> {
 public:
  using Clock = std::chrono::steady_clock;
  // How a record file is written: `write_task_json`, unless a test makes it fail.
  using RecordWriter = std::function<tl::expected<void, TaskFileError>(const std::filesystem::path&,
                                                                       const PersistedTask&)>;
  // The monotonic clock of task ages (time limits, reminders, discard); tests move it.
  using NowFn = std::function<Clock::time_point()>;

  explicit BgTaskRegistry(std::shared_ptr<bridge::FrameSinkSlot> frame_sink = nullptr);
  ~BgTaskRegistry();

  // Starts one task and answers with its id, or says why not. A failure leaves neither process,
  // nor files, nor row.
  tl::expected<SpawnedTask, SpawnFailure> spawn(const SpawnRequest& request, const SpawnSettings& settings);

  // Registers a task found on disk or in the task table (no process handle; `child_gone` set by
  // the caller for a pipes task) and starts the watchdog.
  void adopt(std::shared_ptr<BgTask> task);

  // Starts the watchdog thread once.
  void ensure_watchdog();
  std::size_t live_task_count() const;
  // The live tasks, oldest start first (then by id), so that tasks ending together are recorded
  // and reported in the same order every run.
  std::vector<std::shared_ptr<BgTask>> live_tasks() const;
  // "bash-" and 8 lowercase hex digits, unused by any registered task and queued completion.
  tl::expected<std::string, std::string> allocate_task_id() const;
  // The record file, then (only when that worked) the row. Returns the file's error.
  tl::expected<void, TaskFileError> persist_task(const TaskPaths& paths, const PersistedTask& record) const;
  // The row of a record just written to its file. Silent while no database is attached; every
  // other failure is logged as a warning and goes no further.
  void persist_task_db(const TaskPaths& paths, const PersistedTask& record) const;

  std::shared_ptr<BgTask> get(std::string_view task_id) const;

  // --- Ending tasks (each takes the task's mutex; never called with the map locked) ---

  // Records the outcome that the task's exit marker tells, once. An error text when the marker or
  // the record could not be read or written; the task then stays live for the next sweep.
  tl::expected<void, std::string> finish_task(const std::shared_ptr<BgTask>& task, EndRoad road = EndRoad::Here);
  // Ends the task of `session_id` (its marker's outcome when one is already there) and answers
  // its record. A pipes task is terminal on return: its whole group is gone. Blocks up to about
  // 3 s while the group leaves. Errors: "background task not found: {}" and the persistence texts.
  tl::expected<PersistedTask, std::string> kill_task(std::string_view task_id, std::string_view session_id,
                                                     KillReason reason, EndRoad road = EndRoad::Here);
  // Runs the task's output watches over its new output, at most `budget` bytes of each capture
  // (the rest is the next call's; all of it when none). The watch registry's lock is not held
  // while the output is read and matched.
  void poll_task_watches(const std::shared_ptr<BgTask>& task, std::optional<std::uint64_t> budget = std::nullopt);
  bool task_has_watches(std::string_view task_id) const;

  // --- Output watches (watches.cpp) ---

  // Adds a watch for a literal `pattern` or a `regex` (which wins when both are given) and
  // answers its id. A task that has ended is scanned whole at once and reported (a match, or its
  // end), and its watches are gone again.
  tl::expected<std::string, watches::WatchError> add_output_watch(const std::string& task_id,
                                                                  const std::optional<std::string>& pattern,
                                                                  const std::optional<std::string>& regex, bool once);
  // Removes the task's watch of that id, if any.
  void remove_output_watch(const std::string& task_id, std::string_view watch_id);
  watches::WatchRegistry& watch_registry() { return watches_.state(); }
  // Stamps the first terminal transition.
  void mark_terminal_time(BgTask& task) const;

  // --- Completions (completions.cpp) ---
  // Each finished task is reported once: queued for its session (repeated in every response until
  // acknowledged) and pushed as one "bash_completed" frame. The task's mutex is held only to copy
  // its record and to read or fill its output cache; the queue's mutex only for the queue itself;
  // files, compression and frames are dealt with outside both.

  // Queues and frames the completion of a task that has become terminal; nothing for a live one.
  // Error: "background task lock poisoned" (kept for the callers' contract; a std::mutex is never
  // poisoned).
  tl::expected<void, std::string> complete_if_terminal(const std::shared_ptr<BgTask>& task);
  // The cached or newly built captured output of a finished pipes task; none for a live task or a
  // pseudo-terminal one. Two callers may both build it; the first to store it wins.
  std::optional<output::TaskOutput> completion_for_task(const std::shared_ptr<BgTask>& task);
  // Builds and delivers one completion from a copy of the task's record: from `task_output` when
  // given, else from `capture`, else from the stdout and stderr of `paths` (the replay's road).
  // Delivered through the task's watches when it has any, else queued unless the record says it
  // was delivered or a completion of the task is queued already; framed when newly queued and
  // `push_frame`.
  void finalize_completion(const PersistedTask& record, const std::optional<CaptureFiles>& capture,
                           const TaskPaths* paths, bool push_frame, std::optional<output::TaskOutput> task_output);
  // Copies of the queued completions of `session` (of every session when none), oldest first. The
  // queue is left as it is.
  std::vector<BgCompletion> drain_completions(std::optional<std::string_view> session) const;
  // Removes the queued completions that `ack_completions_match` selects; their (task, session)
  // pairs in queue order.
  std::vector<std::pair<std::string, std::string>> ack_completions(std::optional<std::string_view> session,
                                                                   const std::unordered_set<std::string>& task_ids);
  // Takes the first queued completion of the task out of the queue.
  std::optional<BgCompletion> take_completion(std::string_view task_id);
  // Marks the task's completion delivered on disk, in its row and in memory, all under its mutex
  // so no ending of the task can slip between: the record file is read back, changed and
  // rewritten (the file, not memory, is the reference). Memory is left as it was when the file
  // cannot be read or written. Errors: "background task lock poisoned" (kept for the callers'
  // contract) and "failed to update completion delivery: {}".
  tl::expected<void, std::string> set_completion_delivered(const std::shared_ptr<BgTask>& task);
  // Makes the task of `session_id` report its completion: the record file, read back, gets
  // `completion_delivered` false (and, while the task is live, `notify_on_completion` true), is
  // rewritten, mirrored and put in memory, all under the task's mutex; a task that has ended then
  // has its completion delivered at once. Errors: "background task not found: {}", "failed to
  // promote background task: {}" (memory and row unchanged) and the delivery's own.
  tl::expected<void, std::string> promote_task(std::string_view task_id, std::string_view session_id);
  // Hands the completion of a task that has output watches to them (its end reported through
  // them, the watches removed); false when the task has none, and the completion then takes the
  // usual road.
  bool deliver_through_watches(const BgCompletion& completion, bool push_frame);

  // --- The watchdog's steps; the loop is in watchdog.h ---

  // The ends handed over since the last sweep, then every live task, oldest start first: outcome,
  // watches, time limit, reminder, process check, and the bound of runaway captures.
  void sweep();
  // Cuts the task's capture files down to their bound while it runs (cap_capture.h), outside its
  // mutex; watches then read on from where their bytes went.
  void bound_live_captures(const std::shared_ptr<BgTask>& task);
  // Forgets, with their files, terminal tasks whose completion was delivered over an hour ago.
  void discard_expired();

  // Stops the watchdog (after the sweep under way, if any) and forgets every task; running
  // pipe-mode commands are neither signalled nor waited for: they run on and write their markers.
  void shutdown();
  bool shutting_down() const { return watchdog_.stopping(); }

  // --- Slots that configure fills ---
  void set_harness(config::Harness harness);
  std::optional<std::string> harness() const;
  void set_db(db::StateDbHandle handle);
  void clear_db();
  db::StateDbHandle db() const;
  void set_reminders(bool enabled, std::uint64_t interval_ms);
  void set_record_writer_for_test(RecordWriter writer) { write_record_ = std::move(writer); }
  void set_clock_for_test(NowFn now) { now_ = std::move(now); }
  Clock::time_point now() const { return now_ ? now_() : Clock::now(); }

  // What shortens a finished task's output before the agent reads it; start-up installs it.
  using CompressionHook =
      std::function<compress::CompressResult(std::string_view command, std::string output, compress::TaskFacts facts)>;
  // Replaces any hook already there.
  void set_compression_hook(CompressionHook hook);
  // The hook's result, under the slot's mutex so that compressions never overlap; the output
  // unchanged when no hook is installed.
  compress::CompressResult compress_task_output(std::string_view command, std::string output,
                                                compress::TaskFacts facts = {}) const;

  // Wakes the watchdog early; wake-ups that pile up before it looks count as one.
  void wake();

  std::atomic<std::uint64_t> reminder_interval_ms{600000};
  std::atomic<bool> reminder_enabled{true};
  std::atomic<bool> persisted_gc_done{false};

 private:
  // The kill under the task's mutex; `ended` when it made the task terminal.
  tl::expected<PersistedTask, std::string> kill_locked(BgTask& task, KillReason reason, bool& ended);
  void sweep_task(const std::shared_ptr<BgTask>& task);
  // Hands the work after a task's end to the watchdog (see `EndRoad`) and wakes it.
  void hand_end_to_watchdog(const std::shared_ptr<BgTask>& task, bool scan_watches);
  void complete_handed_ends();
  void remind(BgTask& task);
  void check_process(const std::shared_ptr<BgTask>& task);
  void send_frame(bridge::PushFrame frame) const;
  // Refuses a start while as many tasks are live as `max_tasks` allows; commands that have ended
  // but that no sweep has recorded yet are recorded first, and hold no place.
  std::optional<SpawnFailure> refuse_over_limit(std::uint64_t max_tasks);
  // Deletes the bundle and the row of a task whose start failed.
  void forget_unstarted(const TaskPaths& paths, const PersistedTask& record) const;
  // Tells the end of a task through a watch added after the task ended: `matches` (its whole
  // output's) or its end, unless the completion step took the watches first.
  void tell_end_to_new_watch(const std::shared_ptr<BgTask>& task, const std::vector<watches::WatchMatch>& matches);

  std::shared_ptr<bridge::FrameSinkSlot> frame_sink_;

  TaskMap tasks_;
  CompletionQueue completions_;
  TaskWatches watches_;

  mutable std::shared_mutex db_mu_;
  db::StateDbHandle db_;
  mutable std::shared_mutex harness_mu_;
  std::optional<std::string> harness_;
  RecordWriter write_record_;
  NowFn now_;
  mutable std::mutex compression_hook_mu_;
  CompressionHook compression_hook_;
  // Ended tasks whose completion the watchdog builds next, each with whether its watches still
  // read the rest of its output. Taken under no other lock.
  struct HandedEnd {
    std::shared_ptr<BgTask> task;
    bool scan_watches = false;
  };
  std::mutex handed_mu_;
  std::vector<HandedEnd> handed_ends_;

  // Last, so that it is the first to go: its thread ends before anything it uses.
  Watchdog watchdog_;
};

// Removes a task's files (those of `paths`, then the wrapper scripts named after the task), and
// the session directory when that left it empty. Files already gone are no error; the first other
// error is returned after the rest were tried.
tl::expected<void, std::error_code> delete_task_bundle(const TaskPaths& paths);

// The watchdog's loop (watchdog.cpp); runs on its own thread until the registry shuts down.
void run_watchdog(std::shared_ptr<BgTaskRegistry> registry, Receiver<char> wake_rx);

}  // namespace qor::bash_background
