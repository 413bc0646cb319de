/*
 * Runs the state database against real files in temporary directories, from opening and migrating
 * through the shared handle and the backups queries down to the SQLite wrapper. The opening tests
 * mostly write through one connection and then inspect the file with the sqlite3 tool, so they
 * check what reached the file and not what the connection believes. Settings that belong to a
 * connection are read back through that connection instead. The backups tests share a fixture
 * whose open connection serves both the inserts and the queries under test.
 */
#include "db/state_db.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "storage/layout.h"
#include "storage_test_support.h"

namespace qor::db {
namespace {

using namespace std::chrono_literals;
using test::TempDir;
using test::sqlite_cli;

// Hands the open connection to the caller, so a bare call in its own block opens the file and
// closes it again at once. The check is an EXPECT because gtest's ASSERT macros need a function
// that returns void.
Connection open_ok(const std::filesystem::path& path) {
  auto conn = open_state_db(path);
  EXPECT_TRUE(conn) << (conn ? "" : conn.error().message());
  return std::move(*conn);
}

TEST(StateDbOpen, NewFileInMissingDirectoriesGetsTheWholeVersionOneSchema) {
  TempDir dir;
  // Neither "a" nor "b" exists yet, so opening has to create both levels.
  const auto path = dir / "a" / "b" / "qor.db";
  { open_ok(path); }

  // Ordering by rowid lists the objects in the order they were created, so this pins the order of
  // the schema statements as well as their names. The filter drops the indexes SQLite makes by
  // itself for primary keys, whose names start with "sqlite_".
  EXPECT_EQ(sqlite_cli(path, "SELECT type, name, tbl_name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY rowid;"),
            "table|schema_version|schema_version\n"
            "table|bash_tasks|bash_tasks\n"
            "index|idx_bash_tasks_project_key|bash_tasks\n"
            "index|idx_bash_tasks_status|bash_tasks\n"
            "index|idx_bash_tasks_session_status|bash_tasks\n"
            "table|compression_events|compression_events\n"
            "index|idx_compression_session|compression_events\n"
            "index|idx_compression_session_created|compression_events\n"
            "index|idx_compression_project_key|compression_events\n"
            "table|backups|backups\n"
            "index|idx_backups_session_path|backups\n"
            "index|idx_backups_session_op|backups\n"
            "index|idx_backups_session_order|backups\n"
            "index|idx_backups_session_path_order|backups\n"
            "table|harness_state|harness_state\n"
            "table|host_state|host_state\n");

  // Columns: table, name, declared type, not null, default, primary-key position.
  EXPECT_EQ(sqlite_cli(path,
                       "SELECT m.name, p.name, p.type, p.\"notnull\", ifnull(p.dflt_value, '-'), p.pk "
                       "FROM sqlite_master m, pragma_table_info(m.name) p "
                       "WHERE m.type = 'table' AND m.name NOT LIKE 'sqlite_%' ORDER BY m.rowid, p.cid;"),
            "schema_version|version|INTEGER|1|-|1\n"
            "bash_tasks|harness|TEXT|1|-|1\n"
            "bash_tasks|session_id|TEXT|1|-|2\n"
            "bash_tasks|task_id|TEXT|1|-|3\n"
            "bash_tasks|project_key|TEXT|1|-|0\n"
            "bash_tasks|command|TEXT|1|-|0\n"
            "bash_tasks|cwd|TEXT|1|-|0\n"
            "bash_tasks|status|TEXT|1|-|0\n"
            "bash_tasks|exit_code|INTEGER|0|-|0\n"
            "bash_tasks|pid|INTEGER|0|-|0\n"
            "bash_tasks|pgid|INTEGER|0|-|0\n"
            "bash_tasks|started_at|INTEGER|1|-|0\n"
            "bash_tasks|completed_at|INTEGER|0|-|0\n"
            "bash_tasks|stdout_path|TEXT|0|-|0\n"
            "bash_tasks|stderr_path|TEXT|0|-|0\n"
            "bash_tasks|compressed|INTEGER|1|1|0\n"
            "bash_tasks|timeout_ms|INTEGER|0|-|0\n"
            "bash_tasks|completion_delivered|INTEGER|1|0|0\n"
            "bash_tasks|output_bytes|INTEGER|0|-|0\n"
            "bash_tasks|metadata|TEXT|0|-|0\n"
            "compression_events|id|INTEGER|0|-|1\n"
            "compression_events|harness|TEXT|1|-|0\n"
            "compression_events|session_id|TEXT|0|-|0\n"
            "compression_events|project_key|TEXT|1|-|0\n"
            "compression_events|tool|TEXT|1|-|0\n"
            "compression_events|task_id|TEXT|0|-|0\n"
            "compression_events|command|TEXT|0|-|0\n"
            "compression_events|compressor|TEXT|1|-|0\n"
            "compression_events|original_bytes|INTEGER|1|-|0\n"
            "compression_events|compressed_bytes|INTEGER|1|-|0\n"
            "compression_events|original_tokens|INTEGER|1|-|0\n"
            "compression_events|compressed_tokens|INTEGER|1|-|0\n"
            "compression_events|created_at|INTEGER|1|-|0\n"
            "backups|id|INTEGER|0|-|1\n"
            "backups|backup_id|TEXT|0|-|0\n"
            "backups|harness|TEXT|1|-|0\n"
            "backups|session_id|TEXT|1|-|0\n"
            "backups|project_key|TEXT|1|-|0\n"
            "backups|op_id|TEXT|0|-|0\n"
            "backups|order_blob|BLOB|1|-|0\n"
            "backups|file_path|TEXT|1|-|0\n"
            "backups|path_hash|TEXT|1|-|0\n"
            "backups|backup_path|TEXT|0|-|0\n"
            "backups|kind|TEXT|1|-|0\n"
            "backups|description|TEXT|0|-|0\n"
            "backups|created_at|INTEGER|1|-|0\n"
            "backups|is_tombstone|INTEGER|1|0|0\n"
            "harness_state|harness|TEXT|1|-|1\n"
            "harness_state|key|TEXT|1|-|2\n"
            "harness_state|value|TEXT|1|-|0\n"
            "harness_state|updated_at|INTEGER|1|-|0\n"
            "host_state|key|TEXT|1|-|1\n"
            "host_state|value|TEXT|1|-|0\n"
            "host_state|updated_at|INTEGER|1|-|0\n");

  // Index keys with their direction, and the one partial index.
  EXPECT_EQ(sqlite_cli(path,
                       "SELECT m.name, group_concat(x.name || CASE x.desc WHEN 1 THEN ' DESC' ELSE '' END, ',') "
                       "FROM sqlite_master m, pragma_index_xinfo(m.name) x "
                       "WHERE m.type = 'index' AND m.name LIKE 'idx_%' AND x.key = 1 GROUP BY m.name ORDER BY m.rowid;"),
            "idx_bash_tasks_project_key|project_key\n"
            "idx_bash_tasks_status|status\n"
            "idx_bash_tasks_session_status|harness,session_id,status\n"
            "idx_compression_session|harness,session_id\n"
            "idx_compression_session_created|harness,session_id,created_at\n"
            "idx_compression_project_key|project_key\n"
            "idx_backups_session_path|harness,session_id,path_hash\n"
            "idx_backups_session_op|harness,session_id,op_id\n"
            "idx_backups_session_order|harness,session_id,order_blob DESC\n"
            "idx_backups_session_path_order|harness,session_id,path_hash,order_blob DESC\n");
  // There is no wildcard after the condition, so only an object whose SQL ends with it is listed.
  EXPECT_EQ(sqlite_cli(path, "SELECT name FROM sqlite_master WHERE sql LIKE '%WHERE op_id IS NOT NULL';"),
            "idx_backups_session_op\n");
  // WAL mode is stored in the database file, which is why a separate process can see it.
  EXPECT_EQ(sqlite_cli(path, "SELECT * FROM schema_version; PRAGMA journal_mode;"), "1\nwal\n");
}

TEST(StateDbOpen, ConnectionSettingsAreApplied) {
  TempDir dir;
  // These three settings live in the connection and not in the file, so the sqlite3 tool would
  // report its own values; they have to be asked of this connection.
  auto conn = open_ok(dir / "qor.db");
  auto pragma = [&](const char* sql) {
    auto st = conn.prepare(sql);
    EXPECT_TRUE(st && st->step().value_or(false));
    // The reader returns a result holding an optional. The first value_or turns a failed read into
    // an empty optional and the second turns that, or a NULL, into -1, which none of the expected
    // values equals.
    return st->int64(0).value_or(std::nullopt).value_or(-1);
  };
  EXPECT_EQ(pragma("PRAGMA foreign_keys"), 1);
  EXPECT_EQ(pragma("PRAGMA busy_timeout"), 5000);
  EXPECT_EQ(pragma("PRAGMA synchronous"), 1);  // NORMAL
}

TEST(StateDbOpen, ReopeningChangesNothingAndKeepsRows) {
  TempDir dir;
  const auto path = dir / "qor.db";
  {
    // The row goes in through a connection that closes with this block, so the second open below
    // starts from the file alone.
    auto conn = open_ok(path);
    ASSERT_TRUE(conn.execute("INSERT INTO host_state (key, value, updated_at) VALUES (?1, ?2, ?3)",
                             {std::string_view("k"), std::string_view("v"), std::int64_t{1}}));
  }
  const auto schema = sqlite_cli(path, "SELECT sql FROM sqlite_master ORDER BY rowid;");
  { open_ok(path); }
  EXPECT_EQ(sqlite_cli(path, "SELECT sql FROM sqlite_master ORDER BY rowid;"), schema);
  // A count of 1 shows that the second open did not record the version again.
  EXPECT_EQ(sqlite_cli(path, "SELECT count(*) FROM schema_version; SELECT value FROM host_state;"), "1\nv\n");
}

struct VersionCase {
  // Also becomes the suffix of the test's name, so it must be unique and hold only letters, digits
  // and underscores.
  const char* name;
  const char* setup;  // run by the sqlite3 tool on a fresh file
  bool opens;
  const char* message_prefix;  // of the error text when it does not open
};

// Each case starts from a file that already has a version table, so the outcome depends on what
// that table holds.
class StoredVersion : public ::testing::TestWithParam<VersionCase> {};

TEST_P(StoredVersion, DecidesWhetherTheFileIsMigratedOrRefused) {
  const auto& c = GetParam();
  TempDir dir;
  const auto path = dir / "qor.db";
  // The setup statements select nothing, so anything printed here stops the test before the file
  // is opened.
  ASSERT_EQ(sqlite_cli(path, c.setup), "");
  // Taken before the open, so that a refusal can be shown to have changed neither the version rows
  // nor the number of schema objects.
  const auto before = sqlite_cli(path, "SELECT * FROM schema_version; SELECT count(*) FROM sqlite_master;");
  auto conn = open_state_db(path);
  ASSERT_EQ(conn.has_value(), c.opens) << (conn ? "opened" : conn.error().message());
  if (c.opens) {
    // The fallback 99 keeps a failed read from passing as version 1.
    EXPECT_EQ(current_schema_version(*conn).value_or(99), 1u);
    EXPECT_EQ(sqlite_cli(path, "SELECT * FROM schema_version;"), "1\n");
  } else {
    // rfind with position 0 can match only at the start of the text, so a result of 0 means the
    // message begins with the prefix.
    EXPECT_EQ(conn.error().message().rfind(c.message_prefix, 0), 0u) << conn.error().message();
    EXPECT_EQ(sqlite_cli(path, "SELECT * FROM schema_version; SELECT count(*) FROM sqlite_master;"), before)
        << "a refused database stays untouched";
  }
}

// Version 1 is the newest supported, so 2 is refused by number. 4294967296 is 2^32, one past the
// largest unsigned 32-bit value; cut down to 32 bits it would become 0 and look like a file not
// yet migrated, so it has to be an error. In the last case the version table is empty and
// host_state already exists, so the migration must cope with a table that is already there.
INSTANTIATE_TEST_SUITE_P(
    Cases, StoredVersion,
    ::testing::Values(
        VersionCase{"newer_schema_is_refused",
                    "CREATE TABLE schema_version (version INTEGER NOT NULL PRIMARY KEY); INSERT INTO schema_version VALUES (2);",
                    false, "database schema version 2 is newer than supported version 1"},
        VersionCase{"negative_version_is_an_sqlite_error",
                    "CREATE TABLE schema_version (version INTEGER NOT NULL PRIMARY KEY); INSERT INTO schema_version VALUES (-1);",
                    false, "sqlite error: "},
        VersionCase{"version_above_u32_is_an_sqlite_error",
                    "CREATE TABLE schema_version (version INTEGER NOT NULL PRIMARY KEY); "
                    "INSERT INTO schema_version VALUES (4294967296);",
                    false, "sqlite error: "},
        VersionCase{"tables_without_version_row_are_migrated",
                    "CREATE TABLE schema_version (version INTEGER NOT NULL PRIMARY KEY); "
                    "CREATE TABLE host_state (key TEXT NOT NULL PRIMARY KEY, value TEXT NOT NULL, updated_at INTEGER NOT NULL);",
                    true, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StateDbOpen, GarbageFileIsAnSqliteError) {
  TempDir dir;
  const auto path = dir / "qor.db";
  // One block of bytes without SQLite's file header. SQLite looks at the header when it first
  // reads the file, not when it creates the handle, so the error comes from the first statement
  // that touches the database.
  test::write_file(path, std::string(4096, 'x'));
  auto conn = open_state_db(path);
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().kind, StateDbError::Kind::Sqlite);
  EXPECT_EQ(conn.error().message().rfind("sqlite error: ", 0), 0u);
}

TEST(StateDbOpen, DirectoryThatCannotBeCreatedIsAnIoError) {
  TempDir dir;
  // A plain file stands where a directory is needed, so creating "file/sub" fails whatever rights
  // the user running the test has.
  test::write_file(dir / "file", "x");
  auto conn = open_state_db(dir / "file" / "sub" / "qor.db");
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().message().rfind("database I/O error: ", 0), 0u) << conn.error().message();
}

TEST(StateDbOpen, MigrationFailsWhenAnotherWriterHoldsTheDatabaseTooLong) {
  TempDir dir;
  const auto path = dir / "qor.db";
  auto other = Connection::open(path);
  ASSERT_TRUE(other);
  // An earlier open got as far as the version table; now another writer holds the write lock.
  ASSERT_TRUE(other->exec_batch(
      "PRAGMA journal_mode = WAL; CREATE TABLE schema_version (version INTEGER NOT NULL PRIMARY KEY);"));
  // Immediate mode takes the write lock now and not at the first write. In WAL mode readers are
  // not blocked by a writer, so the open below can still read that no version is stored; it is the
  // migration's own write that has to wait. That is why the error is of the Migration kind and
  // names the step 0->1.
  auto tx = Transaction::begin(*other, Transaction::Mode::Immediate);
  ASSERT_TRUE(tx);
  auto conn = open_state_db(path);  // waits the 5000 ms busy timeout, then gives up
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().kind, StateDbError::Kind::Migration);
  EXPECT_EQ(conn.error().message().rfind("database migration 0->1 failed: ", 0), 0u) << conn.error().message();
  // Ends the transaction and frees the write lock, without which the last open would wait and fail
  // in the same way.
  ASSERT_TRUE(tx->commit());
  // host_state is part of the version 1 schema, so its absence shows that no partly built schema
  // was left behind.
  EXPECT_EQ(sqlite_cli(path, "SELECT count(*) FROM sqlite_master WHERE name = 'host_state';"), "0\n")
      << "nothing of the failed migration remains";
  EXPECT_TRUE(open_state_db(path)) << "the next open migrates";
}

TEST(StateDbHandle, WaitingForTheConnectionIsBounded) {
  TempDir dir;
  StateDb db(open_ok(dir / "qor.db"));
  // Kept in scope to the end of the test, so the lock is taken for the whole of the other thread's
  // wait.
  auto held = db.lock();
  ASSERT_TRUE(held);
  std::string error;
  std::thread other([&] {
    auto second = db.lock(20ms);
    // If the second lock were granted, the text would stay empty and the comparison after the join
    // would fail.
    if (!second) error = second.error();
  });
  // Joining first makes it safe to read the string the other thread writes.
  other.join();
  EXPECT_EQ(error, "timed out waiting for the database lock");
}

// The shared handle's commits only append to the log: once it has grown past the threshold, the
// handle's own checkpointer writes it back on its thread, and the rows stay readable throughout.
TEST(StateDbHandle, SharedHandleWritesTheLogBackOffTheCommittingThread) {
  TempDir dir;
  const StateDbHandle handle = open_shared(dir.path());
  ASSERT_TRUE(handle);
  ASSERT_NE(handle->checkpointer(), nullptr);
  {
    // Lives only in this block, so the connection is given back before the wait below.
    auto conn = handle->lock();
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->conn().exec_batch("CREATE TABLE filler(k INTEGER PRIMARY KEY, v TEXT)"));
    // About 1,200 pages over a few commits: past the 1,000-page threshold.
    for (int b = 0, k = 0; b < 6; ++b) {
      ASSERT_TRUE(conn->conn().exec_batch("BEGIN"));
      // Two values of 3000 bytes do not fit on a page of 4096, SQLite's default size, so each row
      // takes about one page: 200 a commit, 1,200 after six. The key counter runs on across the
      // commits, which keeps the primary keys unique.
      for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(conn->conn().execute("INSERT INTO filler(k, v) VALUES (?1, ?2)",
                                         {std::int64_t{++k}, std::string(3000, 'x')}));
      }
      ASSERT_TRUE(conn->conn().exec_batch("COMMIT"));
    }
  }
  // The checkpoint runs on another thread, so the count is read only once that thread has nothing
  // left to do.
  handle->checkpointer()->wait_idle();
  // At least one, not an exact number, because how many commits a single checkpoint covers depends
  // on timing.
  EXPECT_GE(handle->checkpointer()->checkpoints_run(), 1);
  // The tool reads the log along with the main file, so this shows that no row was lost, not where
  // the rows are stored.
  EXPECT_EQ(sqlite_cli(storage::state_db_path(dir.path()), "SELECT count(*) FROM filler;"), "1200\n");
}

// ---- the backups queries ----

class Backups : public ::testing::Test {
 protected:
  void SetUp() override { conn_.emplace(open_ok(dir_ / "qor.db")); }

  // Adds one row of harness "pi" whose path hash is "h:" followed by the file name, so the rows of
  // file "a" are queried as "h:a". Without an operation op_id is stored as NULL.
  void insert(std::string_view backup_id, std::optional<std::string_view> op, unsigned __int128 order,
              std::string_view file, std::string_view session = "s") {
    auto blob = encode_order(order);
    Param op_param = op ? Param(*op) : Param(nullptr);
    // Held in a variable because the parameter is only a view of it, and the text must outlive the
    // execute call.
    const std::string hash = "h:" + std::string(file);
    ASSERT_TRUE(conn_->execute(
        "INSERT INTO backups (backup_id, harness, session_id, project_key, op_id, order_blob, file_path, path_hash, "
        "backup_path, kind, description, created_at, is_tombstone) VALUES (?1, 'pi', ?2, 'pk', ?3, ?4, ?5, ?6, NULL, "
        "'edit', NULL, 5, 0)",
        {backup_id, session, op_param, Blob{blob}, file, std::string_view(hash)}));
  }
  // Reduces rows to their ids so that a test compares content and order at once. A failed query is
  // reported here and gives an empty list.
  std::vector<std::string> ids(const Result<std::vector<BackupRow>>& rows) {
    EXPECT_TRUE(rows) << (rows ? "" : rows.error().message);
    std::vector<std::string> out;
    if (rows) {
      for (const auto& r : *rows) out.push_back(r.backup_id);
    }
    return out;
  }

  // Declared before the connection. Members are destroyed in reverse order, so the connection
  // closes before the directory object goes.
  TempDir dir_;
  std::optional<Connection> conn_;
};

TEST_F(Backups, ForPathListsOldestFirstByTheWholeKey) {
  // Only the top one of the 16 bytes is non-zero. SQLite compares blobs byte by byte from the
  // front, so if the low byte were stored first, this blob would begin with 00 and sort ahead of 1
  // and 255. The cast comes before the shift because an int cannot be shifted by 120.
  const unsigned __int128 high = static_cast<unsigned __int128>(1) << 120;
  insert("newest", std::nullopt, high, "a");
  insert("oldest", std::nullopt, 1, "a");
  insert("middle", std::nullopt, 255, "a");
  insert("other-file", std::nullopt, 2, "b");
  insert("other-session", std::nullopt, 3, "a", "t");
  EXPECT_EQ(ids(backups_for_path(*conn_, "pi", "s", "h:a")), (std::vector<std::string>{"oldest", "middle", "newest"}));
}

TEST_F(Backups, OperationQueries) {
  // Inserted before a1 although its order is higher, so the expected a1, a2 can come only from
  // sorting by order.
  insert("a2", "op1", 4, "z");
  insert("a1", "op1", 3, "a");
  insert("single", std::nullopt, 9, "a");
  insert("b", "op2", 5, "m");
  EXPECT_EQ(ids(backups_for_op(*conn_, "pi", "s", "op1")), (std::vector<std::string>{"a1", "a2"}));
  // "single" has the highest order, 9, but no operation, so the answer is b with order 5.
  auto latest = latest_backup_op(*conn_, "pi", "s");
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->backup_id, "b") << "rows without an operation are ignored";
  EXPECT_EQ(latest->order, 5u);
  // Finding nothing is reported as an error of its own kind and not as an empty row, so callers
  // have to test is_no_rows.
  auto none = latest_backup_op(*conn_, "pi", "nobody");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is_no_rows());

  // Every row of the files op1 touched, made by any operation or none, file by file, oldest first;
  // file m, which op1 did not touch, and other sessions stay out.
  insert("z-older", std::nullopt, 1, "z");
  insert("a-newer", "op3", 10, "a");
  insert("other-session", "op1", 2, "a", "t");
  // op1 touched files a and z. File a gives orders 3, 9 and 10, then file z gives 1 and 4. z-older
  // has the lowest order of all five and still comes fourth, so the file is compared before the
  // order.
  EXPECT_EQ(ids(backups_of_op_files(*conn_, "pi", "s", "op1")),
            (std::vector<std::string>{"a1", "single", "a-newer", "z-older", "a2"}));
}

TEST_F(Backups, RowMappingToleratesOddValuesAndRefusesWrongTypes) {
  // Written as plain SQL because the fixture's insert cannot produce a NULL backup id, a two-byte
  // order blob or a tombstone flag of 2.
  ASSERT_TRUE(conn_->exec_batch(
      "INSERT INTO backups (backup_id, harness, session_id, project_key, op_id, order_blob, file_path, path_hash, "
      "backup_path, kind, description, created_at, is_tombstone) "
      "VALUES (NULL, 'pi', 's', 'pk', 'op', x'0102', 'f', 'h', '/b', 'edit', NULL, 7, 2);"));
  auto rows = backups_for_path(*conn_, "pi", "s", "h");
  ASSERT_TRUE(rows && rows->size() == 1);
  const auto& r = rows->front();
  EXPECT_EQ(r.backup_id, "");
  EXPECT_EQ(r.description, "");
  EXPECT_EQ(r.order, 0u) << "a blob that is not 16 bytes reads as order 0";
  EXPECT_TRUE(r.is_tombstone);
  EXPECT_EQ(r.op_id, std::optional<std::string>("op"));
  EXPECT_EQ(r.backup_path, std::optional<std::string>("/b"));
  EXPECT_EQ(r.created_at, 7);

  // The column is declared INTEGER, but SQLite keeps text that does not look like a number as
  // text. The reader then finds the wrong type, and one such row fails the whole query.
  ASSERT_TRUE(conn_->exec_batch("UPDATE backups SET created_at = 'soon';"));
  EXPECT_FALSE(backups_for_path(*conn_, "pi", "s", "h"));
}

// ---- the wrapper itself ----

TEST(Sqlite, NamedParametersAreRefused) {
  TempDir dir;
  auto conn = Connection::open(dir / "x.db");
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->exec_batch("CREATE TABLE t (v);"));
  EXPECT_FALSE(conn->prepare("SELECT * FROM t WHERE v = :name"));
  EXPECT_FALSE(conn->prepare("SELECT * FROM t WHERE v = @name"));
  // A bare ? takes the number after the highest one used so far, here 2, so both forms are
  // positional and can be mixed.
  EXPECT_TRUE(conn->prepare("SELECT * FROM t WHERE v = ?1 OR v = ?"));
  // SQLite itself treats an unbound parameter as NULL, so the wrapper has to notice the missing
  // value.
  EXPECT_FALSE(conn->execute("INSERT INTO t VALUES (?1)", {})) << "a missing parameter is an error, not NULL";
}

TEST(Sqlite, TransactionRollsBackUnlessCommitted) {
  TempDir dir;
  auto conn = Connection::open(dir / "x.db");
  ASSERT_TRUE(conn && conn->exec_batch("CREATE TABLE t (v);"));
  {
    // Not committed, so leaving the block destroys the transaction and undoes the insert of 1.
    auto tx = Transaction::begin(*conn);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(conn->execute("INSERT INTO t VALUES (?1)", {std::int64_t{1}}));
  }
  EXPECT_FALSE(conn->in_transaction());
  {
    auto tx = Transaction::begin(*conn, Transaction::Mode::Immediate);
    ASSERT_TRUE(conn->execute("INSERT INTO t VALUES (?1)", {std::int64_t{2}}));
    ASSERT_TRUE(tx->commit());
  }
  // Joins all remaining values, so one comparison covers both blocks: had the first insert
  // survived, the text would hold 1 as well as 2.
  auto st = conn->prepare("SELECT group_concat(v) FROM t");
  ASSERT_TRUE(st && st->step().value_or(false));
  EXPECT_EQ(st->text(0).value_or(std::nullopt), std::optional<std::string>("2"));
}

TEST(Sqlite, ColumnReadersCheckTypeAndRange) {
  TempDir dir;
  auto conn = Connection::open(dir / "x.db");
  ASSERT_TRUE(conn);
  auto st = conn->prepare("SELECT 'text', 3000000000, NULL, x'00ff'");
  ASSERT_TRUE(st && st->step().value_or(false));
  // SQLite's own conversion would turn 'text' into 0; the reader reports an error instead.
  EXPECT_FALSE(st->int64(0));
  EXPECT_FALSE(st->text(1));
  EXPECT_EQ(st->int64(1).value_or(std::nullopt), std::optional<std::int64_t>(3000000000));
  EXPECT_FALSE(st->int32(1)) << "out of the 32-bit range";
  // The fallback is "x" and not an empty optional, so a failed read cannot be mistaken for a NULL
  // that was read correctly.
  EXPECT_EQ(st->text(2).value_or(std::string("x")), std::nullopt);
  EXPECT_EQ(st->blob(3).value_or(std::nullopt), (std::optional<std::vector<std::uint8_t>>({0x00, 0xff})));
}

}  // namespace
}  // namespace qor::db
