/*
 * Exercises the marking of files as stale in the backend_file_state table of a callgraph store.
 * The fixture sets up a small project with two source files and opens a ready store on it; most
 * tests then call mark_files_stale through mark() and compare the returned keys. What was written
 * is read back with sqlite_cli directly from the database file rather than through the store's
 * handle. The last test goes one level lower and calls upsert_backend_file_state while holding the
 * store's lock.
 */
#include "callgraph_store/stale.h"

#include <gtest/gtest.h>

#include "callgraph_store/keys.h"
#include "callgraph_store_test_support.h"

namespace qor::callgraph_store {
namespace {

namespace fs = std::filesystem;
using qor::test::sqlite_cli;
using qor::test::TempDir;
using qor::test::write_file;

class StaleMarking : public ::testing::Test {
 protected:
  // The ASSERT at the end is fatal, so when the store does not open gtest skips the test body,
  // which would otherwise dereference an empty handle.
  void SetUp() override {
    fs::create_directories(root / "src");
    write_file(root / "src" / "a.ts", "export function a() {}\n");
    write_file(root / "b.ts", "b();\n");
    store = test::open_ready(root, db, true);
    ASSERT_TRUE(store);
  }
  tl::expected<std::vector<std::string>, CallgraphStoreError> mark(std::vector<fs::path> paths) {
    return mark_files_stale(*store, paths);
  }
  // Sorting by path and then hash makes the whole table comparable as one string; updated_at is
  // left out because its value changes from run to run.
  std::string rows() {
    return sqlite_cli(db, "SELECT backend, workspace_root, file_path, content_hash, status FROM backend_file_state "
                          "ORDER BY file_path, content_hash;");
  }
  // Builds one line of what rows() returns, with the backend and the stale status fixed, so
  // expected tables are made by joining calls in sort order.
  std::string row(std::string_view key, std::string_view hash) {
    return "treesitter|" + root.string() + "|" + std::string(key) + "|" + std::string(hash) + "|stale\n";
  }

  // The order of these members matters: root and db are computed from dir, and store, declared
  // last, is destroyed before the directory it lives in.
  TempDir dir;
  fs::path root = dir / "project";
  fs::path db = dir / "store" / "s.sqlite";
  StoreHandle store;
};

TEST_F(StaleMarking, OneFileNamedRelativeAndAbsoluteIsOneKeyAndOneRow) {
  // A relative path, an absolute one and one with dot segments must all reduce to the same key
  // relative to the root.
  auto keys = mark({"src/a.ts", root / "src" / "a.ts", "./src/../src/a.ts"});
  ASSERT_TRUE(keys) << keys.error().message();
  EXPECT_EQ(*keys, (std::vector<std::string>{"src/a.ts"}));
  EXPECT_EQ(rows(), row("src/a.ts", qor::test::b3sum_file(root / "src" / "a.ts")));
}

TEST_F(StaleMarking, KeysComeBackSortedWithoutRepeats) {
  auto keys = mark({"src/a.ts", "b.ts", "src/a.ts"});
  ASSERT_TRUE(keys);
  EXPECT_EQ(*keys, (std::vector<std::string>{"b.ts", "src/a.ts"}));
  EXPECT_EQ(rows(), row("b.ts", qor::test::b3sum_file(root / "b.ts")) +
                        row("src/a.ts", qor::test::b3sum_file(root / "src" / "a.ts")));
}

TEST_F(StaleMarking, DeletedFileIsMarkedWithTheZeroHash) {
  // The file was never created, so there is no content to hash, yet its key is still returned and
  // a row is still written.
  auto keys = mark({"src/gone.ts"});
  ASSERT_TRUE(keys) << keys.error().message();
  EXPECT_EQ(*keys, (std::vector<std::string>{"src/gone.ts"}));
  EXPECT_EQ(rows(), row("src/gone.ts", kZeroHashHex));
}

TEST_F(StaleMarking, NewContentAddsARowBesideTheOldOne) {
  ASSERT_TRUE(mark({"b.ts"}));
  const std::string old_hash = qor::test::b3sum_file(root / "b.ts");
  write_file(root / "b.ts", "b(); c();\n");
  ASSERT_TRUE(mark({"b.ts"}));
  const std::string new_hash = qor::test::b3sum_file(root / "b.ts");
  // Which of the two hashes sorts first is not known beforehand, so the expected order is picked
  // by the same comparison the query uses.
  EXPECT_EQ(rows(), old_hash < new_hash ? row("b.ts", old_hash) + row("b.ts", new_hash)
                                        : row("b.ts", new_hash) + row("b.ts", old_hash));
}

TEST_F(StaleMarking, FailingInsertMarksNothing) {
  // Only src/a.ts is refused. As b.ts comes first both in the list and in key order, an empty
  // table afterwards shows that its insert does not outlive the later refusal.
  sqlite_cli(db, "CREATE TRIGGER refuse BEFORE INSERT ON backend_file_state WHEN NEW.file_path = 'src/a.ts' "
                 "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  auto keys = mark({"b.ts", "src/a.ts"});
  ASSERT_FALSE(keys);
  EXPECT_EQ(keys.error().message(), "sqlite error: refused");
  EXPECT_EQ(rows(), "");
  // The connection is out of the transaction: the next call works.
  sqlite_cli(db, "DROP TRIGGER refuse;");
  EXPECT_TRUE(mark({"b.ts"}));
}

TEST_F(StaleMarking, StoreStaysReadyAndOtherTablesUntouched) {
  // The row is for b.ts, which is also marked below, so a change to the files table by the marking
  // would show up.
  sqlite_cli(db, "INSERT INTO files VALUES('b.ts','h',1,2,'typescript',0,0,'s',3);");
  ASSERT_TRUE(mark({"b.ts", "src/a.ts"}));
  EXPECT_TRUE(store_file_is_ready(db));
  EXPECT_EQ(sqlite_cli(db, "SELECT * FROM files;"), "b.ts|h|1|2|typescript|0|0|s|3\n");
  EXPECT_EQ(sqlite_cli(db, "SELECT count(*) FROM meta;"), "3\n");
}

TEST_F(StaleMarking, UpsertWritesOneRowPerKeyAndHash) {
  parser::ContentHash hash{};
  // One nonzero byte is enough to keep this hash apart from the zero hash, and its hex form starts
  // with 12, so it sorts second in the query below.
  hash[0] = 0x12;
  {
    auto guard = store->lock();
    ASSERT_TRUE(upsert_backend_file_state(guard.conn(), store->root(), "x.ts", hash, "fresh"));
    // Same path and hash as the call before: the existing row has its status replaced, so fresh
    // becomes stale and no second row appears.
    ASSERT_TRUE(upsert_backend_file_state(guard.conn(), store->root(), "x.ts", hash, "stale"));
    // An absent hash is stored as the zero hash, which makes it a different key and hence a row of
    // its own.
    ASSERT_TRUE(upsert_backend_file_state(guard.conn(), store->root(), "x.ts", std::nullopt, "fresh"));
  }
  // Comparing updated_at with a lower bound prints 1 in place of a time the test could not know in
  // advance.
  EXPECT_EQ(sqlite_cli(db, "SELECT content_hash, status, updated_at > 1700000000 FROM backend_file_state "
                           "ORDER BY content_hash;"),
            std::string(kZeroHashHex) + "|fresh|1\n" + to_hex(hash) + "|stale|1\n");
}

}  // namespace
}  // namespace qor::callgraph_store
