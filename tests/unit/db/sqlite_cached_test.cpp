// Statements kept by their connection: one statement per text, reusable after a success and after
// a failure, surviving a move of the connection, and finalized with it (the sanitizer build would
// report a statement outliving its database).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "db/sqlite.h"
#include "storage_test_support.h"

namespace qor::db {
namespace {

using test::TempDir;

constexpr std::string_view kUpsert =
    "INSERT INTO t (k, v) VALUES (?1, ?2) ON CONFLICT(k) DO UPDATE SET v = excluded.v";

std::string value_of(Connection& conn, std::string_view key) {
  auto st = conn.prepare("SELECT v FROM t WHERE k = ?1");
  const Param params[] = {key};
  if (!st || !st->bind_all(params) || !st->step().value_or(false)) return "<none>";
  return st->text(0).value_or(std::nullopt).value_or("<null>");
}

TEST(SqliteCached, OneStatementPerTextRunAgainAndAgain) {
  TempDir dir;
  auto opened = Connection::open(dir / "x.db");
  ASSERT_TRUE(opened);
  ASSERT_TRUE(opened->exec_batch("CREATE TABLE t (k TEXT PRIMARY KEY, v TEXT NOT NULL)"));

  auto first = opened->cached(kUpsert);
  ASSERT_TRUE(first);
  EXPECT_EQ(opened->cached(std::string(kUpsert)).value_or(nullptr), *first);
  EXPECT_NE(opened->cached("SELECT 1").value_or(nullptr), *first);
  EXPECT_FALSE(opened->cached("SELEC nothing"));

  const Param a1[] = {"a", "1"}, a2[] = {"a", "2"}, b_null[] = {"b", nullptr}, b3[] = {"b", "3"};
  ASSERT_TRUE((*first)->run(a1));
  ASSERT_TRUE((*first)->run(a2));
  // A failed run leaves the statement reset and usable.
  EXPECT_FALSE((*first)->run(b_null));

  Connection moved = std::move(*opened);
  auto again = moved.cached(kUpsert);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  ASSERT_TRUE((*again)->run(b3));
  EXPECT_EQ(value_of(moved, "a"), "2");
  EXPECT_EQ(value_of(moved, "b"), "3");
  // No statement is left running: another connection can write at once.
  auto other = Connection::open(dir / "x.db");
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->execute("DELETE FROM t WHERE k = 'a'"));
}

}  // namespace
}  // namespace qor::db
