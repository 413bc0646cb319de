/*
 * Brings a session's stored background tasks back into the registry and clears old records and
 * quarantine entries from the disk. replay_tasks runs the clean-up once, loads the records from
 * the task table or else from the session's files, and takes those of the right session and
 * project that are not registered yet. judge_replayed_record reads the exit marker and process
 * state and returns a verdict without changing anything; replay_tasks then carries it out: end the
 * process group, write the marker, store the closed record. Ended tasks have their completion
 * queued before they are registered.
 */
#include "bash_background/replay.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "bash_background/quarantine.h"
#include "bash_background/relaxed_lookup.h"
#include "bash_background/task_table.h"
#include "support/fs_atomic.h"
#include "support/log.h"
#include "support/paths.h"
#include "support/wall_clock.h"

namespace qor::bash_background {
namespace fs = std::filesystem;

namespace {

// A directory's entries by name, so that replays and clean-ups go the same way every run.
tl::expected<std::vector<fs::path>, std::error_code> sorted_listing(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  // A directory that cannot be opened is an error for the caller, unlike a listing that breaks off
  // later.
  if (ec) return tl::unexpected(ec);
  std::vector<fs::path> out;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;  // a listing that fails midway keeps what it read
    out.push_back(it->path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Looks at the entry itself, so a symbolic link to a directory answers false and the clean-up does
// not walk through it. A failed status answers false as well.
bool is_real_dir(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() == fs::file_type::directory;
}

// Any failure of stat counts as absent, whether the path is missing, is a dangling link or may not
// be reached.
bool file_stat_readable(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0;
}

// A listed directory kept open, so that each entry is reached by its name alone rather than by a
// walk of the whole path; when it cannot be opened, entries go by their full paths.
class OpenDir {
 public:
  explicit OpenDir(const fs::path& dir) : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
  // Use at() and name() as a pair: a bare file name goes with the open descriptor, a full path
  // with AT_FDCWD. Mixing them would look for the bare name in the working directory.
  int at() const { return fd_.get() >= 0 ? fd_.get() : AT_FDCWD; }
  // What `at()` finds `entry` (a path in the directory) by.
  fs::path name(const fs::path& entry) const { return fd_.get() >= 0 ? entry.filename() : entry; }

 private:
  fs_atomic::FileHandle fd_;
};

// Whole seconds since the entry was last modified; none when its time cannot be read or lies
// ahead of the clock.
std::optional<std::uint64_t> age_secs(int dir_fd, const fs::path& p, std::chrono::system_clock::time_point now) {
  // A symbolic link is judged by its own time, not by that of its target.
  struct stat st{};
  if (::fstatat(dir_fd, p.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  const auto mtime = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  if (now < mtime) return std::nullopt;
  // Rounds down: an entry changed 59.9 seconds ago is 59 seconds old.
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - mtime).count());
}

// Splits a path for comparison, dropping empty parts and any "." after the first part. "/a/./b/"
// and "/a/b" both give "/", "a", "b"; a leading "." and any ".." stay as they are.
std::vector<fs::path> path_parts(const fs::path& p) {
  std::vector<fs::path> out;
  for (const auto& c : p) {
    if (c.empty() || (c == "." && !out.empty())) continue;
    out.push_back(c);
  }
  return out;
}

// The values are unsigned, so a clock that went back must give 0 rather than wrap: from 5,000 to
// 3,000 is 0.
std::uint64_t ms_between(std::uint64_t from, std::uint64_t to) { return to > from ? to - from : 0; }

// Clean-up, first half: reported bundles and unreadable records in every session directory.
tl::expected<void, std::string> collect_old_bundles(const fs::path& base, std::chrono::system_clock::time_point now) {
  const fs::path root = base / "bash-tasks";
  // No task root means nothing was ever stored here, which is success and not an error.
  if (!file_stat_readable(root)) return {};
  auto sessions = sorted_listing(root);
  if (!sessions)
    return tl::unexpected(
        fmt::format("failed to read background task root {}: {}", root.native(), os_error_text(sessions.error())));
  for (const fs::path& dir : *sessions) {
    if (!is_real_dir(dir)) continue;
    auto files = sorted_listing(dir);
    if (!files) {
      log::warn(kRegistryLogTarget, "failed to read background task session dir {}: {}", dir.native(),
                os_error_text(files.error()));
      continue;
    }
    const OpenDir open_dir(dir);
    for (const fs::path& file : *files) {
      if (file.extension() != ".json") continue;
      const fs::path name = open_dir.name(file);
      // Just a known age below the limit spares a file. One whose time cannot be read or lies in
      // the future goes on to be examined.
      if (auto age = age_secs(open_dir.at(), name, now); age && *age < kBundleKeepSecs) continue;
      auto record = read_task_json_at(open_dir.at(), name.c_str());
      std::string fault;
      if (!record) {
        fault = record.error().text();
      } else if (!is_plain_task_id(record->task_id)) {
        fault = fmt::format("task id is not a plain file name: {:?}", record->task_id);
      } else {
        // Age alone deletes nothing: a task that has not ended, or whose end was not yet
        // delivered, keeps its bundle so that a replay can still pick it up.
        if (is_terminal(record->status) && record->completion_delivered) {
          const TaskPaths paths = task_file_paths(base, record->session_id, record->task_id);
          if (auto deleted = delete_task_bundle(paths); !deleted) {
            log::warn(kRegistryLogTarget, "failed to delete background task bundle {}: {}", record->task_id,
                      os_error_text(deleted.error()));
          } else {
            log::debug(kRegistryLogTarget, "deleted persisted background task bundle {}", record->task_id);
          }
        }
        continue;
      }
      log::warn(kRegistryLogTarget, "quarantining corrupt background task metadata {}: {}", file.native(), fault);
      // A failed move ends the whole clean-up with an error, while a failed deletion above is
      // logged and the loop goes on.
      if (auto moved = quarantine_task_metadata(base, dir, file, QuarantineKind::Corrupt); !moved) return moved;
    }
  }
  return {};
}

// Clean-up, second half: quarantine entries older than 30 days, then the directories they emptied.
void collect_old_quarantine(const fs::path& base, std::chrono::system_clock::time_point now) {
  const fs::path root = base / kQuarantineDirName;
  auto dirs = sorted_listing(root);
  if (!dirs) return;
  // The rmdir calls further down succeed on empty directories alone, so a directory that still
  // holds younger entries stays and their results need no check.
  for (const fs::path& dir : *dirs) {
    if (!is_real_dir(dir)) continue;
    auto entries = sorted_listing(dir);
    if (!entries) {
      log::warn(kRegistryLogTarget, "failed to read background task quarantine dir {}: {}", dir.native(),
                os_error_text(entries.error()));
      continue;
    }
    for (const fs::path& entry : *entries) {
      if (auto age = age_secs(AT_FDCWD, entry, now); age && *age < kQuarantineKeepSecs) continue;
      std::error_code ec;
      // Links to directories fail this test and are unlinked, which leaves their targets
      // untouched.
      if (is_real_dir(entry)) {
        fs::remove_all(entry, ec);
      } else if (::unlink(entry.c_str()) != 0) {
        ec = std::error_code(errno, std::generic_category());
      }
      if (ec) {
        log::warn(kRegistryLogTarget, "failed to delete old background task quarantine entry {}: {}",
                  entry.native(), os_error_text(ec));
      } else {
        log::debug(kRegistryLogTarget, "deleted old background task quarantine entry {}", entry.native());
      }
    }
    ::rmdir(dir.c_str());
  }
  ::rmdir(root.c_str());
}

tl::expected<std::vector<PersistedTask>, std::string> rows_of_session(const db::StateDbHandle& handle,
                                                                      const std::string& harness, std::string_view session_id) {
  // The guard is held to the end of the function, over both the query and the conversion of its
  // rows.
  auto guard = handle->lock();
  if (!guard) return tl::unexpected(guard.error());
  auto rows = session_task_rows(guard->conn(), harness, session_id);
  if (!rows) return tl::unexpected(rows.error().message);
  std::vector<PersistedTask> out;
  out.reserve(rows->size());
  for (const BashTaskRow& row : *rows) {
    PersistedTask record = task_from_row(row);
    if (!is_plain_task_id(record.task_id)) {
      // A row cannot be set aside like a file; it is only never acted on.
      log::warn(kRegistryLogTarget, "skipping background task row with unusable task id {:?}", record.task_id);
      continue;
    }
    out.push_back(std::move(record));
  }
  return out;
}

// Whether a record belongs to the replayed session and project. A session's records nearly all
// name one project root; its verdict is kept, sparing a path resolution per record.
class Selection {
 public:
  // Keeps a view and a reference, so the session id and the root passed in must outlive the
  // object.
  Selection(std::string_view session_id, const std::optional<fs::path>& root) : session_id_(session_id), root_(root) {}

  bool operator()(const PersistedTask& record) {
    if (record.session_id != session_id_) return false;
    // Without a project root to compare, every record of the session is taken.
    if (!root_) return true;
    if (!record.project_root) return false;
    // The verdict is kept for the path as it is written. Roots A, A, B, A are resolved three
    // times, since just the last one is remembered.
    if (!last_root_ || *last_root_ != *record.project_root) {
      last_root_ = *record.project_root;
      last_verdict_ = same_project_root(*record.project_root, *root_);
    }
    return last_verdict_;
  }

 private:
  std::string_view session_id_;
  const std::optional<fs::path>& root_;
  std::optional<fs::path> last_root_;
  bool last_verdict_ = false;
};

}  // namespace

// `canonical_root` must be resolved already; the record's root is resolved here, each time.
bool same_project_root(const fs::path& record_root, const fs::path& canonical_root) {
  return path_parts(paths::canonical_or_same(record_root)) == path_parts(canonical_root);
}

// Decides what becomes of a stored record; the order of the tests matters, as the first that fits
// wins. A verdict with `close` unset leaves the record as it is. Nothing is killed or written
// here, the flags tell the caller to do so.
ReplayVerdict judge_replayed_record(const PersistedTask& record, const TaskPaths& paths, std::uint64_t now_ms) {
  ReplayVerdict v;
  auto close = [&](TaskOutcome outcome) {
    v.close = true;
    v.outcome = std::move(outcome);
    return v;
  };
  // A process that may still run (its terminal lost with the bridge, left for a day, or caught
  // in a kill) is ended before the record says it was.
  auto killed_because = [&v](std::string_view reason) {
    // Runs while the argument for `close` is being built, so the flag is set before `close`
    // returns its copy of the verdict.
    v.end_group = true;
    return TaskOutcome{BgTaskStatus::Killed, std::nullopt, std::string(reason)};
  };
  if (record.status == BgTaskStatus::Starting)
    return close({BgTaskStatus::Failed, std::nullopt, std::string(kSpawnAbortedReason)});
  if (is_terminal(record.status)) return v;

  // A marker that cannot be read is treated like one that is not there.
  auto read = read_exit_marker(paths.exit);
  const std::optional<ExitMarker> marker = read ? *read : std::nullopt;
  if (record.mode == BgTaskMode::Pty) {
    if (marker) return close(outcome_of_marker(*marker, BgTaskMode::Pty, std::nullopt));
    return close(killed_because(kPtyLostReason));
  }
  // This comes before the marker is considered: a pipe task past the limit closes as Killed even
  // if it left one. A `now_ms` of 0 switches the age test off.
  if (now_ms != 0 && ms_between(record.started_at, now_ms) > kOrphanAgeMs) {
    v.write_killed_marker = true;
    return close(killed_because(kOrphanedReason));
  }
  if (marker) {
    TaskOutcome outcome = outcome_of_marker(*marker, BgTaskMode::Pipes, std::nullopt);
    // The marker still decides status and exit code; the interrupted kill replaces the reason
    // alone.
    if (record.status == BgTaskStatus::Killing) {
      v.killing_had_marker = true;
      outcome.reason = std::string(kKillingRecoveredReason);
    }
    return close(std::move(outcome));
  }
  if (record.status == BgTaskStatus::Killing) {
    v.write_killed_marker = true;
    return close(killed_because(kKillingRecoveredReason));
  }
  // Running without a marker: alive while the recorded process is still the task's own (a bare
  // signal would also find a stranger that reused the id).
  if (!record.child_pid || owns_recorded_process(record)) return v;
  return close(vanished_outcome());
}

// The end time is the moment of the replay, as the real one is not known: started at 1,000 and
// closed at 4,500 gives a duration of 3,500 ms. The pid is cleared here, so whatever needs it must
// run before.
PersistedTask close_replayed_record(PersistedTask record, const TaskOutcome& outcome, std::uint64_t now_ms) {
  record.status = outcome.status;
  record.exit_code = outcome.exit_code;
  record.finished_at = now_ms;
  record.duration_ms = ms_between(record.started_at, now_ms);
  record.child_pid.reset();
  record.status_reason = outcome.reason;
  // A task that wants no notice counts as delivered, which keeps queue_replayed_completion from
  // queueing it; a delivery already recorded is never taken back.
  record.completion_delivered = record.completion_delivered || !record.notify_on_completion;
  return record;
}

tl::expected<std::vector<PersistedTask>, std::string> read_session_task_files(const fs::path& base,
                                                                              std::string_view session_id) {
  const fs::path dir = session_tasks_dir(base, session_id);
  // A session without a directory has no tasks, which is an empty list and not an error.
  if (!file_stat_readable(dir)) return std::vector<PersistedTask>();
  auto files = sorted_listing(dir);
  if (!files)
    return tl::unexpected(
        fmt::format("failed to read background task dir {}: {}", dir.native(), os_error_text(files.error())));
  std::vector<PersistedTask> out;
  out.reserve(files->size());
  const OpenDir open_dir(dir);
  for (const fs::path& file : *files) {
    if (file.extension() != ".json") continue;
    auto record = read_task_json_at(open_dir.at(), open_dir.name(file).c_str());
    std::string fault;
    if (!record) {
      fault = record.error().text();
    } else if (!is_plain_task_id(record->task_id)) {
      fault = fmt::format("task id is not a plain file name: {:?}", record->task_id);
    } else {
      out.push_back(std::move(*record));
      continue;
    }
    log::warn(kRegistryLogTarget, "quarantining invalid background task metadata {} during replay: {}",
              file.native(), fault);
    // A file that cannot be moved is logged and left; the records read so far are still returned.
    if (auto moved = quarantine_task_metadata(base, dir, file, QuarantineKind::Invalid); !moved)
      log::warn(kRegistryLogTarget, "failed to quarantine invalid background task metadata {}: {}", file.native(),
                moved.error());
  }
  return out;
}

tl::expected<std::vector<PersistedTask>, std::string> load_session_records(BgTaskRegistry& registry,
                                                                           const fs::path& base,
                                                                           std::string_view session_id) {
  const db::StateDbHandle handle = registry.db();
  const std::optional<std::string> harness = handle ? registry.harness() : std::nullopt;
  if (!handle || !harness) return read_session_task_files(base, session_id);
  auto rows = rows_of_session(handle, *harness, session_id);
  if (!rows) {
    log::warn(kRegistryLogTarget, "bash task replay DB lookup failed for session {}; falling back to disk: {}",
              session_id, rows.error());
    return read_session_task_files(base, session_id);
  }
  // Table and disk are never merged: one usable row is enough to leave the files unread. An empty
  // result, also when every row was skipped for its id, leads to the disk.
  if (!rows->empty()) return rows;
  auto disk = read_session_task_files(base, session_id);
  if (disk && !disk->empty())
    log::info(kRegistryLogTarget, "bash task replay: 0 in DB for session {}, {} from disk fallback", session_id,
              disk->size());
  return disk;
}

void queue_replayed_completion(BgTaskRegistry& registry, const PersistedTask& record, const TaskPaths& paths) {
  // A completion already delivered must not be told again after a restart.
  if (!is_terminal(record.status) || record.completion_delivered) return;
  registry.finalize_completion(record, std::nullopt, &paths, false, std::nullopt);
}

tl::expected<void, std::string> collect_persisted_garbage(const fs::path& base,
                                                          std::chrono::system_clock::time_point now) {
  // An error in the first half is returned at once, and the old quarantine entries then stay for
  // this run.
  if (auto bundles = collect_old_bundles(base, now); !bundles) return bundles;
  collect_old_quarantine(base, now);
  return {};
}

tl::expected<void, std::string> replay_tasks(BgTaskRegistry& registry, const fs::path& base,
                                             std::string_view session_id, const std::optional<fs::path>& project_root) {
  registry.ensure_watchdog();
  // The exchange lets just the first caller through, even with several at once. The flag is set
  // before the work, so a failed clean-up is not tried again, and the replay goes on regardless.
  if (!registry.persisted_gc_done.exchange(true)) {
    if (auto collected = collect_persisted_garbage(base, std::chrono::system_clock::now()); !collected)
      log::warn(kRegistryLogTarget, "failed to GC persisted background bash tasks: {}", collected.error());
  }
  std::optional<fs::path> root;
  if (project_root) root = paths::canonical_or_same(*project_root);

  auto records = load_session_records(registry, base, session_id);
  if (!records) return tl::unexpected(std::move(records.error()));
  const fs::path session_dir = session_tasks_dir(base, session_id);
  Selection selected(session_id, root);
  for (PersistedTask& record : *records) {
    if (!selected(record)) continue;
    // This bridge's own entry (a task it runs, or one replayed before) is the reference.
    if (registry.get(record.task_id)) continue;
    TaskPaths paths = task_paths_in_dir(session_dir, record.task_id);
    // One reading serves both the verdict and the closing, so the age judged and the duration
    // stored agree.
    const std::uint64_t now_ms = wall_clock::unix_millis();
    const ReplayVerdict verdict = judge_replayed_record(record, paths, now_ms);
    if (verdict.close) {
      if (verdict.killing_had_marker)
        log::warn(kRegistryLogTarget, "background task {} had killing state with exit marker; preferring marker",
                  record.task_id);
      // Must come before the record is closed below, which clears the pid.
      if (verdict.end_group) end_recorded_group(record);
      // A marker already on disk is kept, so the task's own exit report is not overwritten.
      if (verdict.write_killed_marker && !file_stat_readable(paths.exit))
        (void)write_file_atomically(paths.exit, "killed", "kill");
      record = close_replayed_record(std::move(record), verdict.outcome, now_ms);
      (void)registry.persist_task(paths, record);
    }
    // Goes before the registration, which moves both the record and its paths away.
    if (is_terminal(record.status)) queue_replayed_completion(registry, record, paths);
    // A failure here ends the replay: tasks registered so far remain, later records are not looked
    // at.
    if (auto registered = register_replayed_task(registry, std::move(record), std::move(paths)); !registered)
      return tl::unexpected(std::move(registered.error()));
  }
  return {};
}

}  // namespace qor::bash_background
