/*
 * Starts shell tasks, stores their records and holds the slots that configuration fills. `spawn`
 * works in a fixed order: limit check, starting record, output files, process, running record, and
 * last the insertion into the task map. Once the bundle directory exists, each failure undoes the
 * earlier steps through `forget_unstarted`, after `abandon_started` when a process already runs.
 * The harness and database slots are copied out under their own locks, so neither lock is held
 * during file or database work.
 */
#include "bash_background/registry.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "bash_background/pipes.h"
#include "bash_background/task_table.h"
#include "support/fs_atomic.h"
#include "support/log.h"
#include "support/process.h"
#include "support/text.h"

namespace qor::bash_background {
namespace fs = std::filesystem;

namespace {

// The working directory may have been removed under the running process; "." then stands in, so
// that the lookup itself does not fail the start.
fs::path current_dir_or_dot() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  return ec ? fs::path(".") : cwd;
}

// No value only when nothing is configured and the current directory cannot be read. A root that
// cannot be resolved, for instance because it does not exist, is recorded as given.
std::optional<fs::path> record_project_root(const std::optional<fs::path>& configured) {
  std::error_code ec;
  fs::path root = configured ? *configured : fs::current_path(ec);
  if (ec) return std::nullopt;
  fs::path canonical = fs::canonical(root, ec);
  return ec ? root : canonical;
}

// True when the file is gone afterwards, whoever removed it. `first` is set only while still
// clear, so one variable can be passed through many calls and keeps the earliest error.
bool remove_if_present(const fs::path& p, std::error_code& first) {
  if (::unlink(p.c_str()) == 0 || errno == ENOENT) return true;
  if (!first) first = std::error_code(errno, std::generic_category());
  return false;
}

// A started child whose running record could not be written must not run on untracked: the
// agent is told the start failed and may run the command again. Its group goes, it is reaped.
void kill_and_reap(pid_t pid) {
  ::killpg(pid, SIGKILL);
  ::kill(pid, SIGKILL);
  // A signal can interrupt the wait; without the retry the dead child would remain a zombie. Any
  // other error ends the loop.
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// The same for a pseudo-terminal child, which its waiter thread reaps: the bundle is deleted only
// once the waiter has written its marker, or the marker would come back.
void abandon_pty(pty_process::PtyHandle& pty) {
  // Set before the kill, so that the flag is already true when the child exits.
  pty.kill_requested->store(true);
  (void)pty.killer->kill();
  if (pty.pid) ::killpg(static_cast<pid_t>(*pty.pid), SIGKILL);
  // At most 200 waits of 10 ms, about 2 s; after that the caller goes on even if the waiter has
  // not finished.
  for (int i = 0; i < 200 && !pty.exited->load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// The record of a task about to start.
PersistedTask starting_record(const SpawnRequest& request, const std::string& task_id, const fs::path& workdir,
                              std::optional<fs::path> project_root, std::uint64_t timeout_ms) {
  PersistedTask record = PersistedTask::create(task_id, request.session_id, request.command, workdir,
                                               std::move(project_root), timeout_ms, request.notify_on_completion,
                                               request.compressed);
  if (request.pty) {
    record.mode = BgTaskMode::Pty;
    record.pty_rows = request.pty_rows;
    record.pty_cols = request.pty_cols;
  }
  return record;
}

// The empty files the task's output goes to. Error: the text for the agent.
tl::expected<void, std::string> create_output_files(const TaskPaths& paths, bool pty) {
  // Runs before the process starts, so a failure here has nothing to kill. When stdout was created
  // and stderr fails, the caller's clean-up removes the first file.
  if (pty) {
    if (auto f = create_capture_file(paths.pty); !f)
      return tl::unexpected(fmt::format("failed to create PTY capture file: {}", os_error_text(f.error())));
  } else {
    if (auto f = create_capture_file(paths.stdout); !f)
      return tl::unexpected(fmt::format("failed to create stdout capture file: {}", os_error_text(f.error())));
    if (auto f = create_capture_file(paths.stderr); !f)
      return tl::unexpected(fmt::format("failed to create stderr capture file: {}", os_error_text(f.error())));
  }
  return {};
}

// A started process: its id, and the handle of a pseudo-terminal one.
struct StartedProcess {
  pid_t pid = 0;
  // Null for a pipes task; `abandon_started` and `spawn` tell the two modes apart by it.
  PtyChild pty;
};

tl::expected<StartedProcess, std::string> start_process(const SpawnRequest& request, const std::string& task_id,
                                                       const TaskPaths& paths, const fs::path& workdir,
                                                       const Sender<char>& wake) {
  if (!request.pty) {
    auto pid = spawn_pipes_child(request.command, workdir, paths, request.env);
    if (!pid) return tl::unexpected(std::move(pid.error()));
    return StartedProcess{*pid, nullptr};
  }
  auto handle = pty_process::spawn_pty({task_id, request.session_id, request.command, paths.pty, paths.exit, workdir,
                                        request.env, request.pty_rows, request.pty_cols, wake});
  if (!handle) return tl::unexpected(std::move(handle.error()));
  // Moved into shared ownership because the handle outlives this call: it becomes the registered
  // task's child.
  auto pty = std::make_shared<pty_process::PtyHandle>(std::move(*handle));
  const auto pid = static_cast<pid_t>(pty->pid.value_or(0));
  return StartedProcess{pid, std::move(pty)};
}

// Ends a process whose running record could not be written.
void abandon_started(const StartedProcess& started, const TaskPaths& paths) {
  if (started.pty) {
    abandon_pty(*started.pty);
  } else {
    kill_and_reap(started.pid);
  }
  // The wrapper may have been stopped between writing its marker's temporary file and the rename.
  std::error_code ignored;
  // For pid 4321 this is the marker's name followed by ".tmp.4321". `delete_task_bundle` does not
  // know that name, so a leftover would also keep the session directory from being removed.
  remove_if_present(fs::path(paths.exit.native() + ".tmp." + std::to_string(started.pid)), ignored);
}

}  // namespace

BgTaskRegistry::BgTaskRegistry(std::shared_ptr<bridge::FrameSinkSlot> frame_sink)
    : frame_sink_(std::move(frame_sink)), write_record_(write_task_json) {}

BgTaskRegistry::~BgTaskRegistry() = default;

// Each early return before the bundle directory is made has nothing to undo. From the first record
// write on, failures must leave through `unstarted`, or files and a row would outlast a task the
// agent was told does not exist.
tl::expected<SpawnedTask, SpawnFailure> BgTaskRegistry::spawn(const SpawnRequest& request,
                                                              const SpawnSettings& settings) {
  auto failure = [](std::string message) { return tl::unexpected(SpawnFailure{false, false, std::move(message)}); };
  if ((request.background || request.pty) && !settings.background_enabled) {
    // The harness may know the switch only by its settings-file name; the request carries this one.
    return tl::unexpected(SpawnFailure{
        true, false,
        "background bash is disabled; send `experimental_bash_background: true` with `configure` to allow "
        "`background` and `pty`. Plain `bash` needs neither: it already answers at once with a task id and reports "
        "the output when the task ends"});
  }
  // The request's own directory wins, then the configured project root, then the bridge's current
  // directory.
  const fs::path workdir = request.workdir     ? fs::path(*request.workdir)
                           : settings.project_root ? *settings.project_root
                                                   : current_dir_or_dot();
  const std::optional<std::string> harness_name = harness();
  const fs::path base = harness_name ? settings.storage_root / *harness_name : settings.storage_root;
  const std::uint64_t timeout_ms = request.timeout_ms.value_or(kDefaultTimeoutMs);
  std::optional<fs::path> project_root = record_project_root(settings.project_root);

  // Comes before the limit check, because that check may hand ended tasks to the watchdog for
  // their completion work.
  ensure_watchdog();
  if (auto full = refuse_over_limit(settings.max_tasks)) return tl::unexpected(std::move(*full));
  auto task_id = allocate_task_id();
  if (!task_id) return failure(std::move(task_id.error()));

  const TaskPaths paths = task_file_paths(base, request.session_id, *task_id);
  if (std::error_code ec; !fs_atomic::create_private_dirs(paths.dir, ec))
    return failure(fmt::format("failed to create background task dir: {}", os_error_text(ec)));

  PersistedTask record = starting_record(request, *task_id, workdir, std::move(project_root), timeout_ms);
  // A task that never ran leaves nothing: the agent is told it does not exist, so no later
  // bridge may find its record and report an end.
  auto unstarted = [&](std::string message) {
    forget_unstarted(paths, record);
    return failure(std::move(message));
  };
  // Written while nothing runs yet, so an unwritable record is found before the command can have
  // any effect.
  if (auto written = persist_task(paths, record); !written)
    return unstarted(fmt::format("failed to persist background task metadata: {}", written.error().text()));
  if (auto created = create_output_files(paths, request.pty); !created) return unstarted(std::move(created.error()));

  auto started = start_process(request, *task_id, paths, workdir, watchdog_.waker());
  if (!started) {
    log::warn(kRegistryLogTarget, "failed to spawn {}background bash task {}; deleting partial bundle: {}",
              request.pty ? "PTY " : "", *task_id, started.error());
    return unstarted(std::move(started.error()));
  }
  const pid_t pid = started->pid;
  record.status = BgTaskStatus::Running;
  record.child_pid = static_cast<std::uint32_t>(pid);
  // Process id and group id are the same number: the child leads its own group, which is what lets
  // a kill reach the command's descendants in that group.
  record.pgid = static_cast<std::int32_t>(pid);
  // A failed lookup does not fail the start; the record then goes out without this value being
  // set.
  if (const auto info = process::process_info(pid)) record.start_ticks = info->start_ticks;
  if (auto written = persist_task(paths, record); !written) {
    // The process must be gone before its files are deleted, since a live one could write its exit
    // marker back into the directory.
    abandon_started(*started, paths);
    return unstarted(
        fmt::format("failed to persist running background task metadata: {}", written.error().text()));
  }

  CaptureFiles capture = request.pty ? CaptureFiles(PtyCaptureFile{paths.pty})
                                      : CaptureFiles(PipeCaptureFiles{paths.stdout, paths.stderr});
  TaskChild child = started->pty ? TaskChild(std::move(started->pty)) : TaskChild(PipesChild{pid});
  // Last, because from here on the watchdog and the lookups can see the task. `record` and the
  // pseudo-terminal handle are moved away, so `unstarted`, which refers to `record`, must not be
  // called after this.
  tasks_.insert(std::make_shared<BgTask>(*task_id, request.session_id, paths, now(), std::move(record),
                                         std::move(capture), std::move(child)));
  return SpawnedTask{*task_id, request.pty ? BgTaskMode::Pty : BgTaskMode::Pipes};
}

// With a maximum of 8 and 8 tasks live, of which two have ended unrecorded, the pass over them
// brings the count to 6 and the start goes ahead. Below the limit that pass, with its file work,
// is skipped.
std::optional<SpawnFailure> BgTaskRegistry::refuse_over_limit(std::uint64_t configured_max) {
  std::size_t live = live_task_count();
  // A configured 0 counts as 1, so one task can still run.
  const std::uint64_t max_tasks = std::max<std::uint64_t>(configured_max, 1);
  if (live >= max_tasks) {
    // Errors are dropped: a task whose end cannot be recorded stays live and keeps its place in
    // the second count.
    for (const auto& task : live_tasks()) (void)finish_task(task, EndRoad::Watchdog);
    live = live_task_count();
  }
  if (live < max_tasks) return std::nullopt;
  return SpawnFailure{false, true,
                      fmt::format("background bash task limit exceeded: {} running (max {})", live, max_tasks)};
}

void BgTaskRegistry::adopt(std::shared_ptr<BgTask> task) {
  ensure_watchdog();
  tasks_.put(std::move(task));
}

// `spawn` and `adopt` call this each time, so repeated calls must stay harmless.
void BgTaskRegistry::ensure_watchdog() { watchdog_.start(*this); }

std::size_t BgTaskRegistry::live_task_count() const { return tasks_.live_count(); }

std::vector<std::shared_ptr<BgTask>> BgTaskRegistry::live_tasks() const { return tasks_.live(); }

// The queue is consulted too, because a queued completion can still bear the id of a task that has
// left the map; reusing it would mix up the two.
tl::expected<std::string, std::string> BgTaskRegistry::allocate_task_id() const {
  return tasks_.allocate_id(completions_);
}
tl::expected<void, TaskFileError> BgTaskRegistry::persist_task(const TaskPaths& paths,
                                                               const PersistedTask& record) const {
  // A failed write returns before the row is touched, so the row does not run ahead of the file.
  if (auto written = write_record_(paths.json, record); !written) return written;
  persist_task_db(paths, record);
  return {};
}

void BgTaskRegistry::persist_task_db(const TaskPaths& paths, const PersistedTask& record) const {
  // A local copy, so that `clear_db` on another thread neither waits for this write nor empties
  // the handle in use.
  const db::StateDbHandle handle = db();
  if (!handle) return;
  const std::optional<std::string> harness_name = harness();
  // Rows are stored under the harness name, so without one there is nothing to file this row
  // under. The record file has its own path and is not affected.
  if (!harness_name) {
    log::warn(kRegistryLogTarget, "dual-write bash_task to DB skipped for {}: harness not configured",
              record.task_id);
    return;
  }
  auto conn = handle->lock();
  if (!conn) {
    log::warn(kRegistryLogTarget, "dual-write bash_task to DB failed for {}: {}", record.task_id, conn.error());
    return;
  }
  if (auto done = upsert_task_row(conn->conn(), *harness_name, paths, record); !done) {
    log::warn(kRegistryLogTarget, "dual-write bash_task to DB failed for {}: {}", record.task_id, done.error());
  }
}

void BgTaskRegistry::forget_unstarted(const TaskPaths& paths, const PersistedTask& record) const {
  (void)delete_task_bundle(paths);
  const db::StateDbHandle handle = db();
  // Asked for only when a database is attached, so the one test below covers both a missing
  // database and a missing harness.
  const std::optional<std::string> harness_name = handle ? harness() : std::nullopt;
  if (!harness_name) return;
  auto conn = handle->lock();
  // A failed lock is turned into the same kind of error as a failed deletion, so that one warning
  // serves both.
  auto deleted = conn ? delete_task_row(conn->conn(), *harness_name, record.session_id, record.task_id)
                      : tl::expected<void, std::string>(tl::unexpect, conn.error());
  if (!deleted)
    log::warn(kRegistryLogTarget, "failed to delete bash_task row of unstarted task {}: {}", record.task_id,
              deleted.error());
}

std::shared_ptr<BgTask> BgTaskRegistry::get(std::string_view task_id) const { return tasks_.get(task_id); }

void BgTaskRegistry::shutdown() {
  // Stopped first, or a sweep still under way could be working on tasks while they are released.
  watchdog_.stop();
  tasks_.release_all();
}

void BgTaskRegistry::set_harness(config::Harness h) {
  std::unique_lock lk(harness_mu_);
  harness_ = std::string(config::harness_name(h));
}

// Returns a copy, which stays valid when `set_harness` replaces the name meanwhile.
std::optional<std::string> BgTaskRegistry::harness() const {
  std::shared_lock lk(harness_mu_);
  return harness_;
}

void BgTaskRegistry::set_db(db::StateDbHandle handle) {
  std::unique_lock lk(db_mu_);
  db_ = std::move(handle);
}

void BgTaskRegistry::clear_db() {
  std::unique_lock lk(db_mu_);
  db_.reset();
}

db::StateDbHandle BgTaskRegistry::db() const {
  std::shared_lock lk(db_mu_);
  return db_;
}

void BgTaskRegistry::set_reminders(bool enabled, std::uint64_t interval_ms) {
  // Two separate stores: a reader between them sees the new switch with the old interval.
  reminder_enabled.store(enabled);
  reminder_interval_ms.store(interval_ms);
}

void BgTaskRegistry::set_compression_hook(CompressionHook hook) {
  std::lock_guard lk(compression_hook_mu_);
  compression_hook_ = std::move(hook);
}

compress::CompressResult BgTaskRegistry::compress_task_output(std::string_view command, std::string output,
                                                              compress::TaskFacts facts) const {
  // Held while the hook runs, so `set_compression_hook` waits for a compression under way. The
  // hook itself must not call either function on this registry: the mutex is not recursive.
  std::lock_guard lk(compression_hook_mu_);
  if (compression_hook_) return compression_hook_(command, std::move(output), facts);
  compress::CompressResult r;
  r.text = std::move(output);
  return r;
}

void BgTaskRegistry::wake() { watchdog_.wake(); }

// The record goes first, so a deletion cut short after that leaves stray output files rather than
// a record whose files are missing.
tl::expected<void, std::error_code> delete_task_bundle(const TaskPaths& paths) {
  std::error_code first;
  for (const fs::path* p : {&paths.json, &paths.stdout, &paths.stderr, &paths.exit, &paths.pty})
    remove_if_present(*p, first);
  // The scripts have no entry in `paths`, so their names are built from the record's: "t1.json"
  // gives "t1.ps1", "t1.bat" and "t1.sh".
  const fs::path stem = paths.json.stem();
  if (!paths.json.stem().empty() && text::is_valid_utf8(stem.native())) {
    for (const char* ext : {".ps1", ".bat", ".sh"}) remove_if_present(paths.dir / (stem.native() + ext), first);
  }
  // Returns before the directory is tried: a file that could not be removed would normally keep it
  // from being empty, and its error says more.
  if (first) return tl::unexpected(first);
  // ENOTEMPTY and EEXIST are the two codes a system may give for a directory that still holds
  // files, here those of the session's other tasks.
  if (::rmdir(paths.dir.c_str()) != 0 && errno != ENOENT && errno != ENOTEMPTY && errno != EEXIST)
    return tl::unexpected(std::error_code(errno, std::generic_category()));
  return {};
}

}  // namespace qor::bash_background
