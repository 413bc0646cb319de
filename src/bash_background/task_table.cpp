/*
 * Turns a task record into the 19 column values of one `bash_tasks` row, and turns rows back into
 * records. A write gathers the record's JSON, its paths and the current sizes of its capture files
 * into one parameter array and runs a single upsert. A read runs a SELECT over a shared column
 * list, decodes the row by position, and leaves the step from row to record to a separate call.
 * Column order ties the parts together: the SQL texts, the parameter array, the decoded tuple and
 * the row struct have to change together. Nothing is kept between calls, and failures come back as
 * values.
 */
#include "bash_background/task_table.h"

#include <sys/stat.h>

#include <limits>

#include "storage/project_key.h"
#include "support/text.h"

namespace qor::bash_background {
namespace fs = std::filesystem;

namespace {

// The placeholders are filled by position from the array in upsert_task_row. `excluded` names the
// values the INSERT tried to store, so writing the same task twice leaves one row with the later
// values. The project key is not part of the conflict key, so a later write may move a row to
// another project.
constexpr std::string_view kUpsert =
    "INSERT INTO bash_tasks (harness, session_id, task_id, project_key, command, cwd, status, exit_code, pid,\n"
    "    pgid, started_at, completed_at, stdout_path, stderr_path, compressed, timeout_ms,\n"
    "    completion_delivered, output_bytes, metadata)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19)\n"
    "ON CONFLICT(harness, session_id, task_id) DO UPDATE SET\n"
    "    project_key = excluded.project_key, command = excluded.command, cwd = excluded.cwd,\n"
    "    status = excluded.status, exit_code = excluded.exit_code, pid = excluded.pid, pgid = excluded.pgid,\n"
    "    started_at = excluded.started_at, completed_at = excluded.completed_at,\n"
    "    stdout_path = excluded.stdout_path, stderr_path = excluded.stderr_path,\n"
    "    compressed = excluded.compressed, timeout_ms = excluded.timeout_ms,\n"
    "    completion_delivered = excluded.completion_delivered, output_bytes = excluded.output_bytes,\n"
    "    metadata = excluded.metadata";

// Ends after the FROM line so that each query can append its own WHERE and ORDER BY. The order
// here must match the type list in read_row.
constexpr std::string_view kColumns =
    "SELECT harness, session_id, task_id, project_key, command, cwd, status, exit_code, pid, pgid, started_at,\n"
    "    completed_at, stdout_path, stderr_path, compressed, timeout_ms, completion_delivered, output_bytes,\n"
    "    metadata\n"
    "FROM bash_tasks\n";

// Any failure of stat gives nothing, not only a missing file. An existing empty file gives 0,
// which callers can tell apart from nothing.
std::optional<std::uint64_t> size_of(const fs::path& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

// Captured bytes so far: the terminal's capture, or both pipes' (a missing one counts nothing).
std::optional<std::uint64_t> output_bytes(const TaskPaths& paths, BgTaskMode mode) {
  if (mode == BgTaskMode::Pty) return size_of(paths.pty);
  const auto out = size_of(paths.stdout), err = size_of(paths.stderr);
  // With 120 bytes in stdout and no stderr file the answer is 120. With neither file it is
  // nothing, which is stored as NULL rather than as a size of 0.
  if (!out && !err) return std::nullopt;
  const std::uint64_t a = out.value_or(0), b = err.value_or(0);
  // The overflow test subtracts from the maximum because `a + b` would already have wrapped by the
  // time it was compared.
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Tests presence, not value: an exit code of 0 is stored as 0, and only an empty optional becomes
// NULL. The cast has no range check, so unsigned 64-bit values go through clamp_to_i64 instead.
db::Param optional_int(const auto& v) {
  if (!v) return nullptr;
  return static_cast<std::int64_t>(*v);
}

// SQLite integers are signed 64-bit; a count beyond that is stored as the largest one.
std::int64_t clamp_to_i64(std::uint64_t v) {
  // Compared as unsigned, since casting first would turn a count of 2^63 into a negative number.
  // That count is stored as 2^63 - 1.
  return v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
             ? std::numeric_limits<std::int64_t>::max()
             : static_cast<std::int64_t>(v);
}

// Needs a statement whose last step produced a row. The columns that upsert_task_row can bind as
// null are optional in the type list, as are stdout_path and metadata.
db::Result<BashTaskRow> read_row(const db::Statement& st) {
  auto cells = st.row<std::string, std::string, std::string, std::string, std::string, std::string, std::string,
                      std::optional<std::int32_t>, std::optional<std::int64_t>, std::optional<std::int64_t>,
                      std::int64_t, std::optional<std::int64_t>, std::optional<std::string>,
                      std::optional<std::string>, std::int64_t, std::optional<std::int64_t>, std::int64_t,
                      std::optional<std::int64_t>, std::optional<std::string>>();
  if (!cells) return tl::unexpected(cells.error());
  // These names are references into `cells`, so the moves below empty the tuple rather than copy
  // its strings.
  auto& [harness, session, task, key, command, cwd, status, exit_code, pid, pgid, started, completed, out, err,
         compressed, timeout, delivered, bytes, metadata] = *cells;
  // Filled by position: two neighbouring strings in the wrong order would still compile and
  // silently swap their columns.
  return BashTaskRow{std::move(harness), std::move(session), std::move(task), std::move(key), std::move(command),
                     std::move(cwd), std::move(status), exit_code, pid, pgid, started, completed, std::move(out),
                     std::move(err), compressed != 0, timeout, delivered != 0, bytes,
                     metadata ? std::move(*metadata) : std::string()};
}

// Inverts status_name by trying each listed status, so the two cannot drift apart in spelling. A
// status missing from the list would be read back as Failed.
BgTaskStatus status_from_name(std::string_view name) {
  for (auto s : {BgTaskStatus::Starting, BgTaskStatus::Running, BgTaskStatus::Killing, BgTaskStatus::Completed,
                 BgTaskStatus::Failed, BgTaskStatus::Killed, BgTaskStatus::TimedOut}) {
    if (status_name(s) == name) return s;
  }
  // An unknown name counts as a failed task, so a row that cannot be understood does not look like
  // one still running.
  return BgTaskStatus::Failed;
}

}  // namespace

tl::expected<void, std::string> upsert_task_row(db::Connection& conn, std::string_view harness,
                                                const TaskPaths& paths, const PersistedTask& record) {
  // Built before the database is touched, so a record that cannot be serialized leaves the
  // existing row as it was.
  auto metadata = task_json_text(record, false);
  if (!metadata) return tl::unexpected(metadata.error().message);
  const bool pty = record.mode == BgTaskMode::Pty;
  // A terminal task has one capture, which goes in the stdout column while the stderr column is
  // bound as null. The parameters are built from views, so these strings stay in named locals
  // until the statement has run.
  const std::string stdout_path = text::to_utf8_lossy((pty ? paths.pty : paths.stdout).native());
  const std::string stderr_path = text::to_utf8_lossy(paths.stderr.native());
  const std::string project_key = storage::project_cache_key(record.project_root.value_or(record.workdir));
  const std::string cwd = text::to_utf8_lossy(record.workdir.native());
  // Measured at the time of this write: the stored size does not follow output that arrives later
  // until the row is written again.
  const auto bytes = output_bytes(paths, record.mode);
  const db::Param params[] = {
      harness,
      std::string_view(record.session_id),
      std::string_view(record.task_id),
      std::string_view(project_key),
      std::string_view(record.command),
      std::string_view(cwd),
      status_name(record.status),
      optional_int(record.exit_code),
      optional_int(record.child_pid),
      optional_int(record.pgid),
      clamp_to_i64(record.started_at),
      record.finished_at ? db::Param(clamp_to_i64(*record.finished_at)) : db::Param(nullptr),
      std::string_view(stdout_path),
      pty ? db::Param(nullptr) : db::Param(std::string_view(stderr_path)),
      std::int64_t{record.compressed ? 1 : 0},
      record.timeout_ms ? db::Param(clamp_to_i64(*record.timeout_ms)) : db::Param(nullptr),
      std::int64_t{record.completion_delivered ? 1 : 0},
      bytes ? db::Param(clamp_to_i64(*bytes)) : db::Param(nullptr),
      std::string_view(*metadata),
  };
  // Every change of every task comes here: the statement is parsed once per connection.
  auto upsert = conn.cached(kUpsert);
  if (!upsert) return tl::unexpected(upsert.error().message);
  if (auto done = (*upsert)->run(params); !done) return tl::unexpected(done.error().message);
  return {};
}

tl::expected<void, std::string> delete_task_row(db::Connection& conn, std::string_view harness,
                                                std::string_view session_id, std::string_view task_id) {
  // Deleting a row that does not exist is no error in SQLite, so the call can be repeated.
  auto st = conn.prepare("DELETE FROM bash_tasks WHERE harness = ?1 AND session_id = ?2 AND task_id = ?3");
  if (!st) return tl::unexpected(st.error().message);
  const db::Param params[] = {harness, session_id, task_id};
  if (auto done = st->run(params); !done) return tl::unexpected(done.error().message);
  return {};
}

db::Result<std::optional<BashTaskRow>> find_task_row(db::Connection& conn, std::string_view harness,
                                                     std::string_view project_key, std::string_view task_id) {
  // The session is part of the row's key but not of this search, so several rows may match and the
  // latest start wins. Between equal starts the choice is not fixed.
  auto st = conn.prepare(std::string(kColumns) +
                         "WHERE harness = ?1 AND project_key = ?2 AND task_id = ?3\n"
                         "ORDER BY started_at DESC LIMIT 1");
  if (!st) return tl::unexpected(st.error());
  const db::Param params[] = {harness, project_key, task_id};
  if (auto bound = st->bind_all(params); !bound) return tl::unexpected(bound.error());
  auto stepped = st->step();
  if (!stepped) return tl::unexpected(stepped.error());
  // Finding no row is a success with an empty optional; the error side is kept for database
  // failures.
  if (!*stepped) return std::optional<BashTaskRow>();
  auto row = read_row(*st);
  if (!row) return tl::unexpected(row.error());
  return std::optional<BashTaskRow>(std::move(*row));
}

db::Result<std::vector<BashTaskRow>> session_task_rows(db::Connection& conn, std::string_view harness,
                                                       std::string_view session_id) {
  auto st = conn.prepare(std::string(kColumns) +
                         "WHERE harness = ?1 AND session_id = ?2\n"
                         "ORDER BY started_at ASC, task_id ASC");
  if (!st) return tl::unexpected(st.error());
  const db::Param params[] = {harness, session_id};
  if (auto bound = st->bind_all(params); !bound) return tl::unexpected(bound.error());
  std::vector<BashTaskRow> rows;
  while (true) {
    auto stepped = st->step();
    if (!stepped) return tl::unexpected(stepped.error());
    if (!*stepped) break;
    auto row = read_row(*st);
    if (!row) return tl::unexpected(row.error());
    rows.push_back(std::move(*row));
  }
  return rows;
}

PersistedTask task_from_row(const BashTaskRow& row) {
  // The columns below are consulted only when this text does not parse.
  if (auto parsed = parse_task_json_any_version(row.metadata)) return std::move(*parsed);
  PersistedTask task;
  task.schema_version = kTaskSchemaVersion;
  task.task_id = row.task_id;
  task.session_id = row.session_id;
  task.command = row.command;
  task.workdir = row.cwd;
  // The table has no column for the mode, so it cannot be recovered here.
  task.mode = BgTaskMode::Pipes;
  task.status = status_from_name(row.status);
  // A negative start would wrap to a huge unsigned time, so it becomes 0.
  task.started_at = row.started_at < 0 ? 0 : static_cast<std::uint64_t>(row.started_at);
  if (row.completed_at && *row.completed_at >= 0) {
    task.finished_at = static_cast<std::uint64_t>(*row.completed_at);
    // A start of 1000 and an end of 4500 give 3500. An end of 900 gives 0, where plain unsigned
    // subtraction would wrap.
    task.duration_ms = *task.finished_at > task.started_at ? *task.finished_at - task.started_at : 0;
  }
  if (row.timeout_ms && *row.timeout_ms >= 0) task.timeout_ms = static_cast<std::uint64_t>(*row.timeout_ms);
  task.exit_code = row.exit_code;
  // A value out of range is dropped, not truncated, because a truncated id could name another
  // process: 4294967297 would become 1. Without both ids, end_recorded_group signals nothing.
  if (row.pid && *row.pid >= 0 && *row.pid <= std::numeric_limits<std::uint32_t>::max())
    task.child_pid = static_cast<std::uint32_t>(*row.pid);
  if (row.pgid && *row.pgid >= std::numeric_limits<std::int32_t>::min() &&
      *row.pgid <= std::numeric_limits<std::int32_t>::max())
    task.pgid = static_cast<std::int32_t>(*row.pgid);
  task.completion_delivered = row.completion_delivered;
  // Derived, as no column holds it: an end not yet delivered is still to be reported, a delivered
  // one is not reported again.
  task.notify_on_completion = !row.completion_delivered;
  task.compressed = row.compressed;
  return task;
}

}  // namespace qor::bash_background
