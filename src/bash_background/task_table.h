// The task table: every task record mirrored as one row of `bash_tasks` in the state database,
// so that a task can be found by its id within a project and a session's tasks listed without
// reading their directory. The record file stays the reference: a row is written only after its
// file, may lag behind it, and a database failure never fails the task operation (the registry
// logs it, see BgTaskRegistry::persist_task_db).
//
// Stateless functions over a connection the caller has locked (one statement each).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "bash_background/persistence.h"
#include "db/sqlite.h"

namespace qor::bash_background {

// One row as read back, its 19 columns in table order.
struct BashTaskRow {
  std::string harness;
  std::string session_id;
  std::string task_id;
  std::string project_key;
  std::string command;
  std::string cwd;
  std::string status;
  std::optional<std::int32_t> exit_code;
  std::optional<std::int64_t> pid;
  std::optional<std::int64_t> pgid;
  std::int64_t started_at = 0;
  std::optional<std::int64_t> completed_at;
  std::optional<std::string> stdout_path;
  std::optional<std::string> stderr_path;
  bool compressed = true;
  std::optional<std::int64_t> timeout_ms;
  bool completion_delivered = false;
  std::optional<std::int64_t> output_bytes;
  std::string metadata;  // empty when the column is NULL
};

// Inserts the record's row or overwrites every non-key column of the existing one. The project
// key is that of `project_root`, else of `workdir`. The error is the text to log: the record's
// JSON failure or the database's.
tl::expected<void, std::string> upsert_task_row(db::Connection& conn, std::string_view harness,
                                                const TaskPaths& paths, const PersistedTask& record);

// Removes the row of a task that never started, so that nothing of it is found later.
tl::expected<void, std::string> delete_task_row(db::Connection& conn, std::string_view harness,
                                                std::string_view session_id, std::string_view task_id);

// The newest row of `task_id` in the project, whichever session wrote it; nothing when none.
db::Result<std::optional<BashTaskRow>> find_task_row(db::Connection& conn, std::string_view harness,
                                                     std::string_view project_key, std::string_view task_id);
// Every row of the session, oldest start first (ties by task id). One unreadable row fails all.
db::Result<std::vector<BashTaskRow>> session_task_rows(db::Connection& conn, std::string_view harness,
                                                       std::string_view session_id);

// The row's record: its metadata when that parses (whatever its version, whatever the columns
// say), else one rebuilt from the columns as a pipes task.
PersistedTask task_from_row(const BashTaskRow& row);

}  // namespace qor::bash_background
