// The task table mirror: the upsert's columns, the two readers, a row turned back into a record,
// and the registry's hold on the database (silent while none is attached, warnings otherwise).
#include "bash_background/task_table.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "bash_background/registry.h"
#include "bridge_test_support.h"
#include "db/state_db.h"
#include "storage/project_key.h"
#include "temp_dir.h"

namespace qor::bash_background {
namespace {
namespace fs = std::filesystem;

// Runs the bash_tasks table against a real database in a temporary directory. Records go in
// through upsert_task_row and come back through find_task_row, session_task_rows and
// task_from_row, while plain SQL over the same connection checks what was stored. The fixture
// takes the connection's lock when it is built, so a test must check the guard before it uses
// conn(). The rebuild test needs no database, since it feeds hand-made rows to task_from_row. The
// registry test gives the lock up first and then locks only for each of its own counts.
struct Db {
  test::TempDir dir;
  db::StateDbHandle handle = db::open_shared(dir / "store");

  db::Connection& conn() { return guard->conn(); }
  std::int64_t count() {
    auto st = conn().prepare("SELECT count(*) FROM bash_tasks");
    EXPECT_TRUE(st && *st->step());
    return *st->int64(0).value();
  }
  // One row's columns by name, as text ("NULL" for null).
  std::string column(std::string_view task_id, std::string_view name) {
    // A column name cannot be a bound parameter, so it is spliced into the SQL, while the id is
    // bound. quote() keeps types apart in the text: 4242 stays bare, running becomes 'running'
    // with its quotes, and null becomes NULL. The filter is the id alone, so it suits tests that
    // hold one row per id.
    auto st = conn().prepare("SELECT quote(" + std::string(name) + ") FROM bash_tasks WHERE task_id = ?1");
    EXPECT_TRUE(st);
    const db::Param p[] = {task_id};
    EXPECT_TRUE(st->bind_all(p));
    auto stepped = st->step();
    EXPECT_TRUE(stepped && *stepped) << task_id;
    return st->text(0).value().value_or("");
  }
  // Declared after the handle it locks, so it is initialised after it and destroyed before it, and
  // both go before the directory is removed.
  tl::expected<db::StateDb::Guard, std::string> guard = handle->lock();
};

// A running task whose project root equals its working directory; tests change the fields they
// care about afterwards.
PersistedTask record(std::string id, const fs::path& dir) {
  PersistedTask t = PersistedTask::create(std::move(id), "ses_a", "make -j4", dir, dir, 5000, true, true);
  t.started_at = 1000;
  t.status = BgTaskStatus::Running;
  t.child_pid = 4242;
  t.pgid = 4242;
  return t;
}

// The temporary stream closes at the end of the statement, so the full size is on disk before an
// upsert measures it. An existing file is truncated, not appended to.
void write_file(const fs::path& p, std::size_t bytes) { std::ofstream(p) << std::string(bytes, 'x'); }

TEST(TaskTable, UpsertColumns) {
  struct Case {
    const char* name;
    std::function<void(PersistedTask&, const TaskPaths&)> setup;
    std::vector<std::pair<const char*, std::string>> expect;  // column, quoted value
  };
  Db db;
  ASSERT_TRUE(db.guard);
  const fs::path work = db.dir / "work";
  fs::create_directories(work);
  const TaskPaths paths = task_file_paths(db.dir / "store", "ses_a", "bash-00000001");
  // An ofstream creates no directories, so the captures' directory must exist before a case writes
  // into it.
  fs::create_directories(paths.dir);
  const std::string q_out = "'" + paths.stdout.native() + "'", q_err = "'" + paths.stderr.native() + "'";
  // The order matters: the cases share one row and one set of files. The first leaves 7 + 5 = 12
  // bytes, the second removes stderr and leaves 7, the third removes both. The pty case adds a
  // stdout of 100 bytes to show that only the 9 of the pty file count.
  const Case cases[] = {
      {"pipes, both captures", [&](PersistedTask&, const TaskPaths& p) { write_file(p.stdout, 7); write_file(p.stderr, 5); },
       {{"stdout_path", q_out}, {"stderr_path", q_err}, {"output_bytes", "12"}, {"status", "'running'"},
        {"pid", "4242"}, {"exit_code", "NULL"}, {"completed_at", "NULL"}, {"timeout_ms", "5000"}}},
      {"pipes, no stderr file", [&](PersistedTask&, const TaskPaths& p) { write_file(p.stdout, 7); fs::remove(p.stderr); },
       {{"output_bytes", "7"}}},
      {"pipes, no capture at all", [&](PersistedTask&, const TaskPaths& p) { fs::remove(p.stdout); fs::remove(p.stderr); },
       {{"output_bytes", "NULL"}}},
      {"pty", [&](PersistedTask& t, const TaskPaths& p) { t.mode = BgTaskMode::Pty; write_file(p.pty, 9); write_file(p.stdout, 100); },
       {{"stdout_path", "'" + paths.pty.native() + "'"}, {"stderr_path", "NULL"}, {"output_bytes", "9"}}},
      {"second upsert: terminal, replaces every column",
       [&](PersistedTask& t, const TaskPaths&) {
         // The row already exists with a pid and no exit code, so stale values would show here.
         // The pid goes to NULL while the group id stays.
         t.status = BgTaskStatus::Failed;
         t.exit_code = 2;
         t.finished_at = 1500;
         t.child_pid.reset();
         t.completion_delivered = true;
         t.compressed = false;
       },
       {{"status", "'failed'"}, {"exit_code", "2"}, {"completed_at", "1500"}, {"pid", "NULL"}, {"pgid", "4242"},
        {"completion_delivered", "1"}, {"compressed", "0"}}},
      {"no project root: the working directory's key",
       [&](PersistedTask& t, const TaskPaths&) { t.project_root.reset(); },
       {{"project_key", "'" + storage::project_cache_key(work) + "'"}, {"cwd", "'" + work.native() + "'"}}},
  };
  for (const auto& c : cases) {
    PersistedTask t = record("bash-00000001", work);
    t.project_root = db.dir.path();  // a key that differs from the working directory's
    c.setup(t, paths);
    ASSERT_TRUE(upsert_task_row(db.conn(), "opencode", paths, t)) << c.name;
    // Still one row in the last case, where the project key changes: the key is a replaced column,
    // not part of what identifies a row.
    EXPECT_EQ(db.count(), 1) << c.name;
    for (const auto& [column, value] : c.expect) EXPECT_EQ(db.column("bash-00000001", column), value) << c.name << " " << column;
    // The metadata is the record, compact, and the row reads back as it.
    const std::string key = storage::project_cache_key(t.project_root.value_or(t.workdir));
    auto row = find_task_row(db.conn(), "opencode", key, "bash-00000001");
    // The outer result says the query worked, the inner one that a row was found.
    ASSERT_TRUE(row && *row) << c.name;
    EXPECT_EQ((*row)->metadata, *task_json_text(t, false)) << c.name;
    EXPECT_EQ((*row)->metadata.find_first_of("\n"), std::string::npos) << c.name;
    EXPECT_EQ((*row)->metadata.find("\": "), std::string::npos) << c.name;
    // Comparing the serialized text covers each field the record writes, without an equality
    // operator.
    EXPECT_EQ(task_json_text(task_from_row(**row), true).value(), task_json_text(t, true).value()) << c.name;
  }
}

TEST(TaskTable, ReadersFindTheNewestRowAndListASessionInStartOrder) {
  Db db;
  ASSERT_TRUE(db.guard);
  const fs::path work = db.dir.path();
  // ASSERT_TRUE returns from this lambda only, so after a failed put the test itself goes on.
  auto put = [&](std::string session, std::string id, std::uint64_t started) {
    PersistedTask t = record(std::move(id), work);
    t.session_id = std::move(session);
    t.started_at = started;
    ASSERT_TRUE(upsert_task_row(db.conn(), "opencode", task_file_paths(db.dir.path(), t.session_id, t.task_id), t));
  };
  // One id in two sessions makes two rows. The ses_b one started later, 300 against 200, and is
  // the one a lookup without a session must return.
  put("ses_a", "bash-0000000b", 200);
  put("ses_b", "bash-0000000b", 300);
  put("ses_a", "bash-0000000a", 200);
  put("ses_a", "bash-0000000c", 100);
  put("ses_a", "bash-0000000d", 100);
  const std::string key = storage::project_cache_key(work);

  auto newest = find_task_row(db.conn(), "opencode", key, "bash-0000000b");
  ASSERT_TRUE(newest && *newest);
  EXPECT_EQ((*newest)->session_id, "ses_b");
  EXPECT_EQ((*newest)->started_at, 300);
  for (auto [harness, project, id] : {std::tuple{"pi", key, "bash-0000000b"}, {"opencode", std::string("0000"), "bash-0000000b"},
                                      {"opencode", key, "bash-0000000f"}}) {
    // A wrong harness, project or id is a successful query with an empty result, not an error.
    auto miss = find_task_row(db.conn(), harness, project, id);
    ASSERT_TRUE(miss);
    EXPECT_FALSE(*miss) << harness << project << id;
  }

  auto rows = session_task_rows(db.conn(), "opencode", "ses_a");
  ASSERT_TRUE(rows);
  std::vector<std::string> ids;
  for (const auto& r : *rows) ids.push_back(r.task_id);
  // Ordered by start time, then by id: c and d at 100, a and b at 200. Since b was inserted before
  // a, insertion order would give a different list.
  EXPECT_EQ(ids, (std::vector<std::string>{"bash-0000000c", "bash-0000000d", "bash-0000000a", "bash-0000000b"}));

  // One unreadable row fails the whole list.
  ASSERT_TRUE(db.conn().execute("UPDATE bash_tasks SET exit_code = 4294967296 WHERE task_id = 'bash-0000000d'"));
  EXPECT_FALSE(session_task_rows(db.conn(), "opencode", "ses_a"));
  // The damaged row belongs to ses_a, so the other session still reads.
  EXPECT_TRUE(session_task_rows(db.conn(), "opencode", "ses_b"));
}

TEST(TaskTable, RowsWithoutUsableMetadataAreRebuiltFromTheirColumns) {
  // A finished task with no metadata set; each case changes a copy of it.
  BashTaskRow base;
  base.harness = "opencode";
  base.session_id = "ses_a";
  base.task_id = "bash-00000001";
  base.command = "make";
  base.cwd = "/w";
  base.status = "completed";
  base.started_at = 1000;
  base.exit_code = 0;
  base.pid = 77;
  base.pgid = 77;
  base.timeout_ms = 5000;
  base.completed_at = 1600;
  base.completion_delivered = true;
  base.compressed = false;
  struct Case {
    const char* name;
    std::function<void(BashTaskRow&)> change;
    std::function<void(const PersistedTask&)> check;
  };
  const Case cases[] = {
      {"NULL metadata", [](BashTaskRow&) {},
       [](const PersistedTask& t) {
         EXPECT_EQ(t.mode, BgTaskMode::Pipes);
         EXPECT_EQ(t.status, BgTaskStatus::Completed);
         // 1600 - 1000, from the two time columns. An end before the start, 400 against 1000,
         // gives 0 rather than wrapping around.
         EXPECT_EQ(t.duration_ms, 600u);
         EXPECT_EQ(t.finished_at, 1600u);
         EXPECT_TRUE(t.completion_delivered);
         EXPECT_FALSE(t.notify_on_completion);
         EXPECT_FALSE(t.compressed);
         EXPECT_EQ(t.child_pid, 77u);
         EXPECT_EQ(t.pgid, 77);
         EXPECT_EQ(t.workdir, "/w");
         EXPECT_FALSE(t.project_root);
         EXPECT_EQ(t.schema_version, 4u);
       }},
      {"unknown status text", [](BashTaskRow& r) { r.status = "exploded"; },
       [](const PersistedTask& t) { EXPECT_EQ(t.status, BgTaskStatus::Failed); }},
      {"completed before it started", [](BashTaskRow& r) { r.completed_at = 400; },
       [](const PersistedTask& t) { EXPECT_EQ(t.duration_ms, 0u); }},
      {"out-of-range ids and negative numbers",
       [](BashTaskRow& r) {
         // Neither -1 as an unsigned pid nor 2^40 as a group id fits its field.
         r.pid = -1;
         r.pgid = 1ll << 40;
         r.timeout_ms = -5;
         r.started_at = -9;
         r.completed_at = -1;
       },
       [](const PersistedTask& t) {
         EXPECT_FALSE(t.child_pid);
         EXPECT_FALSE(t.pgid);
         EXPECT_FALSE(t.timeout_ms);
         // The start time falls back to 0, whereas the other unusable values are left empty, and
         // without an end there is no duration.
         EXPECT_EQ(t.started_at, 0u);
         EXPECT_FALSE(t.finished_at);
         EXPECT_FALSE(t.duration_ms);
       }},
      {"damaged metadata", [](BashTaskRow& r) { r.metadata = "{\"schema_version\":4,"; },
       [](const PersistedTask& t) { EXPECT_EQ(t.command, "make"); }},
      {"metadata of any version wins over the columns",
       [](BashTaskRow& r) {
         PersistedTask old = PersistedTask::create("bash-00000001", "ses_a", "from metadata", "/m", std::nullopt, 1, true, true);
         old.schema_version = 1;
         r.metadata = *task_json_text(old, false);
         // The serialized text carries version 4 although the field was set to 1, so the version
         // is patched in the text. The 18 is the length of the searched piece; if it were not
         // found, replace would throw.
         r.metadata.replace(r.metadata.find("\"schema_version\":4"), 18, "\"schema_version\":1");
       },
       [](const PersistedTask& t) {
         EXPECT_EQ(t.command, "from metadata");
         EXPECT_EQ(t.schema_version, 1u);
         // The status of a freshly created record, although the row's column says completed:
         // nothing is merged from the columns.
         EXPECT_EQ(t.status, BgTaskStatus::Starting);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BashTaskRow row = base;
    c.change(row);
    c.check(task_from_row(row));
  }
}

TEST(TaskTable, TheRegistryMirrorsOnlyWithADatabaseAndAHarness) {
  test::LogCapture logs("qor::bash_background=warn");
  Db db;
  ASSERT_TRUE(db.guard);
  db.guard = tl::unexpected(std::string("released"));  // the registry locks the connection itself
  BgTaskRegistry registry;
  const TaskPaths paths = task_file_paths(db.dir / "store", "ses_a", "bash-00000001");
  PersistedTask t = record("bash-00000001", db.dir.path());
  // Takes the lock for one count and releases it on return, so the next persist_task_db can have
  // it. The statement is declared after the guard and so is destroyed while the lock is still
  // held.
  auto rows = [&] {
    auto g = db.handle->lock();
    auto st = g->conn().prepare("SELECT count(*) FROM bash_tasks");
    EXPECT_TRUE(st && *st->step());
    return *st->int64(0).value();
  };

  registry.persist_task_db(paths, t);  // nothing attached: silent
  EXPECT_EQ(rows(), 0);
  EXPECT_TRUE(logs.lines().empty());

  // A database without a harness writes no row, but says so in a warning.
  registry.set_db(db.handle);
  registry.persist_task_db(paths, t);
  EXPECT_EQ(rows(), 0);
  EXPECT_TRUE(logs.any_contains("dual-write bash_task to DB skipped for bash-00000001: harness not configured"));

  registry.set_harness(config::Harness::Pi);
  registry.persist_task_db(paths, t);
  EXPECT_EQ(rows(), 1);

  logs.clear();
  // The byte 0xff never occurs in valid UTF-8, so the path cannot be stored as text. The failure
  // ends as a warning and does not reach the caller.
  t.workdir = std::string("/w/\xff");
  t.project_root.reset();
  registry.persist_task_db(paths, t);
  EXPECT_TRUE(logs.any_contains("dual-write bash_task to DB failed for bash-00000001: path contains invalid UTF-8 characters"));

  registry.clear_db();
  logs.clear();
  // A new id, because upserting the old one would leave the count at 1 even if the write went
  // through. The working directory is made valid again for the same reason: only the detached
  // database may stop the write.
  t.task_id = "bash-00000002";
  t.workdir = db.dir.path();
  registry.persist_task_db(paths, t);
  EXPECT_EQ(rows(), 1);
  EXPECT_TRUE(logs.lines().empty());
}

}  // namespace
}  // namespace qor::bash_background
