#include "db/wal_checkpointer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "db/sqlite.h"
#include "temp_dir.h"

namespace qor::db {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

Connection open_wal(const fs::path& path) {
  auto conn = Connection::open(path);
  EXPECT_TRUE(conn);
  EXPECT_TRUE(conn->exec_batch("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
                               "CREATE TABLE t(k INTEGER PRIMARY KEY, v TEXT);"));
  return std::move(*conn);
}

// Rows committed in `batches` transactions of `per_batch` rows of about 1 KiB each.
void commit_rows(Connection& conn, int batches, int per_batch) {
  static int next = 0;
  for (int b = 0; b < batches; ++b) {
    ASSERT_TRUE(conn.exec_batch("BEGIN"));
    for (int i = 0; i < per_batch; ++i) {
      ASSERT_TRUE(conn.execute("INSERT INTO t(k, v) VALUES (?1, ?2)", {std::int64_t{++next}, std::string(1000, 'x')}));
    }
    ASSERT_TRUE(conn.exec_batch("COMMIT"));
  }
}

// The rows the database file holds on its own: a copy without the log sees only what a checkpoint
// has written back.
std::int64_t rows_in_main_file(const fs::path& db, const fs::path& scratch) {
  const fs::path copy = scratch / "copy.sqlite";
  fs::remove(copy);
  fs::copy_file(db, copy);
  auto conn = Connection::open(copy);
  if (!conn) return -1;
  auto st = conn->prepare("SELECT count(*) FROM t");
  if (!st) return 0;  // not even the table was written back
  if (!st->step().value_or(false)) return -1;
  return st->int64(0).value_or(std::nullopt).value_or(-1);
}

std::int64_t count_rows(Connection& conn) {
  auto st = conn.prepare("SELECT count(*) FROM t");
  if (!st || !st->step().value_or(false)) return -1;
  return st->int64(0).value_or(std::nullopt).value_or(-1);
}

TEST(WalCheckpointer, WritesBackOnItsThreadOnlyPastTheThreshold) {
  struct Case {
    const char* name;
    int pages, batches, per_batch;
    bool checkpoints;        // the thread ran at least one checkpoint
    std::int64_t main_rows;  // rows the database file holds without its log afterwards
  };
  const Case cases[] = {
      {"commits past the threshold are written back", 16, 5, 40, true, 200},
      // Over 1,000 pages in one commit: SQLite's own automatic checkpoint would have written them
      // back inside the commit; with the hook replaced nothing is, not even the table.
      {"the commit itself never checkpoints", 1'000'000, 1, 5000, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path db = dir / "w.sqlite";
    Connection conn = open_wal(db);
    WalCheckpointer checkpointer(conn, db, c.pages);
    commit_rows(conn, c.batches, c.per_batch);
    checkpointer.wait_idle();
    EXPECT_EQ(checkpointer.checkpoints_run() > 0, c.checkpoints);
    EXPECT_EQ(rows_in_main_file(db, dir.path()), c.main_rows);
    EXPECT_EQ(count_rows(conn), c.batches * c.per_batch);
  }
}

TEST(WalCheckpointer, TheConnectionOutlivesItAndStillCommits) {
  TempDir dir;
  const fs::path db = dir / "w.sqlite";
  Connection conn = open_wal(db);
  {
    WalCheckpointer checkpointer(conn, db, /*pages=*/1);
    commit_rows(conn, 3, 10);  // wakes the thread; it may still be running when it goes
  }
  commit_rows(conn, 3, 10);
  EXPECT_EQ(count_rows(conn), 60);
}

}  // namespace
}  // namespace qor::db
