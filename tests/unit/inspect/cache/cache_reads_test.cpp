// The cache readers on a real SQLite file: a read-only opening that creates nothing, the newest
// report and its count over the stored values that give none, the last full run, and reading
// through the read-only handle while the shared handle is inside a transaction.
#include "inspect/cache/cache_reads.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <string>

#include "db/sqlite.h"
#include "storage/project_key.h"
#include "temp_dir.h"

namespace qor::inspect::manager {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using C = InspectCategory;

// Gives each test its own temporary project and storage directory. Tests write through the
// manager's shared handle, or straight through SQL, and then read back through that handle or a
// separate read-only one.
class CacheReads : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_ / "project";
    fs::create_directories(root_);
    // Only the path is set. The directory is not created here, because the first test checks that
    // a read-only opening leaves it missing.
    inspect_dir_ = dir_ / "storage" / "opencode" / "inspect";
  }
  // Returns a reference, so it cannot use ASSERT, which needs a void function. Repeated calls must
  // reach the same connection: a transaction begun by one exec() is continued and committed by
  // later ones.
  Tier2Cache& shared() {
    auto opened = open_cache(manager_, inspect_dir_, root_);
    EXPECT_TRUE(opened) << opened.error();
    return **opened;
  }
  // Writes SQL straight into the shared handle's file, for values the cache itself never stores.
  void exec(const std::string& sql) {
    char* err = nullptr;
    // A failure here ends only this helper; the calling test goes on.
    ASSERT_EQ(sqlite3_exec(shared().raw_connection_for_test(), sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << err;
  }
  // The key names the project's database file and also fills the project column of its rows.
  std::string key() { return storage::project_cache_key(root_); }

  // Members are destroyed in reverse order, so the manager goes before the directory that holds
  // its files.
  test::TempDir dir_;
  fs::path root_, inspect_dir_;
  InspectManager manager_;
};

TEST_F(CacheReads, AProjectNeverInspectedHasNoCacheAndGetsNone) {
  auto opened = open_cache_read_only(inspect_dir_, root_);
  ASSERT_TRUE(opened) << opened.error().message();
  // Having no cache is a success with a null handle, which callers must tell apart from an error.
  EXPECT_EQ(*opened, nullptr);
  EXPECT_FALSE(fs::exists(dir_ / "storage"));

  // The inspect directory exists but holds another project's file only.
  fs::create_directories(inspect_dir_);
  opened = open_cache_read_only(inspect_dir_, root_);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, nullptr);
  EXPECT_TRUE(fs::is_empty(inspect_dir_));
}

TEST_F(CacheReads, ACacheWhoseTablesAreNotAllMadeYetIsNoCache) {
  fs::create_directories(inspect_dir_);
  const fs::path db_path = inspect_dir_ / (storage::project_cache_key(root_) + ".sqlite");
  // The file as the writer leaves it between creating it and its tables: empty, then partial.
  auto conn = db::Connection::open(db_path);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->execute("PRAGMA user_version = 0"));
  // The tables add up from pass to pass: none, then one, then two. Every stage short of three must
  // read as no cache.
  for (const char* table : {"", "CREATE TABLE tier2_meta(x)", "CREATE TABLE tier2_aggregates(x)"}) {
    // The empty entry runs no SQL and so tests the file before its first table.
    if (*table) {
      ASSERT_TRUE(conn->execute(table));
    }
    auto opened = open_cache_read_only(inspect_dir_, root_);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(*opened, nullptr) << table;
  }
  // The third table completes the set. Its single column x shows that opening looks for the
  // tables' presence, not their columns.
  ASSERT_TRUE(conn->execute("CREATE TABLE tier2_contributions(x)"));
  auto opened = open_cache_read_only(inspect_dir_, root_);
  ASSERT_TRUE(opened && *opened);
}

TEST_F(CacheReads, CountsComeOnlyFromNonNegativeIntegerCounts) {
  struct Case {
    const char* stored;  // the aggregate's JSON text
    std::optional<std::uint64_t> count;
  };
  // Zero is a real count and differs from none. The largest value is 2^64 - 1, which a signed
  // reading would lose; fractions, negatives, strings and a top-level array are not converted.
  const Case cases[] = {
      {R"({"count":0,"items":[]})", 0},
      {R"({"count":7})", 7},
      {R"({"count":18446744073709551615})", 18446744073709551615ull},
      {R"({"items":[]})", std::nullopt},
      {R"({"count":2.5})", std::nullopt},
      {R"({"count":-1})", std::nullopt},
      {R"({"count":"3"})", std::nullopt},
      {R"([{"count":3}])", std::nullopt},
  };
  Tier2Cache& cache = shared();
  for (const Case& c : cases) {
    // Each pass stores under the same category and hash, and the reads below must return this
    // pass's report, not an earlier one.
    ASSERT_TRUE(cache.store_aggregate({std::nullopt, C::Duplicates}, "h", json::parse(c.stored)));
    EXPECT_EQ(latest_aggregate_count(cache, C::Duplicates), c.count) << c.stored;
    auto read_only = open_cache_read_only(inspect_dir_, root_);
    ASSERT_TRUE(read_only && *read_only);
    EXPECT_EQ(latest_aggregate_count(**read_only, C::Duplicates), c.count) << c.stored;
    auto report = latest_aggregate(**read_only, C::Duplicates);
    ASSERT_TRUE(report && *report);
    // A report without a usable count is still returned whole.
    EXPECT_EQ(**report, json::parse(c.stored));
  }
  // Other categories and other projects' rows are not this one's.
  EXPECT_EQ(latest_aggregate_count(cache, C::DeadCode), std::nullopt);
  // The category matches here, so only the foreign project key keeps this count of 4 from being
  // found.
  exec("INSERT INTO tier2_aggregates VALUES ('dead_code', 'ffffffffffffffff', 'h', CAST('{\"count\":4}' AS BLOB), 1)");
  EXPECT_EQ(latest_aggregate_count(cache, C::DeadCode), std::nullopt);
}

TEST_F(CacheReads, UndecodableReportsAreErrorsAndCountAsNone) {
  struct Case {
    const char* aggregate_sql;
    const char* error;
  };
  const Case cases[] = {
      {"CAST('{not json' AS BLOB)", "inspect cache json error: "},
      {"'{\"count\":1}'", "inspect cache sqlite error: "},  // text where a blob belongs
  };
  for (const Case& c : cases) {
    // Clears the previous row so that the one inserted next is the only candidate.
    exec("DELETE FROM tier2_aggregates");
    exec(std::string("INSERT INTO tier2_aggregates VALUES ('unused_exports', '") + key() + "', 'h', " +
         c.aggregate_sql + ", 1)");
    auto report = latest_aggregate(shared(), C::UnusedExports);
    ASSERT_FALSE(report) << c.aggregate_sql;
    // Searching backwards from position 0 can match only at the start, so this tests the prefix
    // and leaves the rest of the message open.
    EXPECT_EQ(report.error().message().rfind(c.error, 0), 0u) << report.error().message();
    // The count turns a read error into none, while the report call above passes it on.
    EXPECT_EQ(latest_aggregate_count(shared(), C::UnusedExports), std::nullopt);
  }
}

TEST_F(CacheReads, LastFullRunIsTheStoredStampOrNone) {
  Tier2Cache& cache = shared();
  // With the clock frozen, any change in the stamps below comes from the cache itself.
  cache.set_clock_for_test([] { return std::int64_t{1700000000}; });
  EXPECT_EQ(*last_full_run(cache, C::DeadCode), std::nullopt);
  ASSERT_TRUE(cache.store_aggregate({std::nullopt, C::DeadCode}, "h", json{{"count", 1}}));
  EXPECT_EQ(*last_full_run(cache, C::DeadCode), 1700000000);
  ASSERT_TRUE(cache.record_full_run(C::DeadCode));
  // The clock still says 1700000000, so the second run is stamped one later, keeping it
  // distinguishable from the first.
  EXPECT_EQ(*last_full_run(cache, C::DeadCode), 1700000001);
  // A scope-bound category's runs stay in memory.
  ASSERT_TRUE(cache.store_aggregate({"project", C::Todos}, "", json{{"count", 1}}));
  EXPECT_EQ(*last_full_run(cache, C::Todos), std::nullopt);
}

TEST_F(CacheReads, TheReadOnlyHandleReadsWhileTheSharedOneWritesAndNeverWrites) {
  Tier2Cache& cache = shared();
  ASSERT_TRUE(cache.store_aggregate({std::nullopt, C::DeadCode}, "h", json{{"count", 3}}));
  auto opened = open_cache_read_only(inspect_dir_, root_);
  ASSERT_TRUE(opened && *opened);
  Tier2Cache& reader = **opened;
  EXPECT_EQ(reader.project_key(), key());

  // The shared handle holds a write transaction: the reader still sees the committed report.
  exec("BEGIN IMMEDIATE");
  exec("UPDATE tier2_aggregates SET aggregate = CAST('{\"count\":9}' AS BLOB)");
  // The uncommitted 9 is invisible, and the reader neither waits nor fails on the writer's lock.
  EXPECT_EQ(latest_aggregate_count(reader, C::DeadCode), 3u);
  exec("COMMIT");
  // The same open reader sees the new value, so it holds no old snapshot between reads.
  EXPECT_EQ(latest_aggregate_count(reader, C::DeadCode), 9u);

  char* err = nullptr;
  // The transaction is over by now, so the refusal comes from the handle being read-only and not
  // from a lock.
  EXPECT_NE(sqlite3_exec(reader.raw_connection_for_test(), "DELETE FROM tier2_aggregates", nullptr, nullptr, &err),
            SQLITE_OK);
  // SQLite allocates the message and the caller must free it; a null pointer is allowed.
  sqlite3_free(err);
}

TEST_F(CacheReads, AFileThatIsNoDatabaseFailsTheReads) {
  fs::create_directories(inspect_dir_);
  const fs::path file = inspect_dir_ / (key() + ".sqlite");
  { std::FILE* f = std::fopen(file.c_str(), "w"); std::fputs("this is not a database, not at all, no.", f); std::fclose(f); }
  auto opened = open_cache_read_only(inspect_dir_, root_);
  ASSERT_TRUE(opened);
  // The opening must hand back a handle and let the reads fail. A null one would pass a broken
  // file off as a project never inspected.
  if (*opened) {
    auto report = latest_aggregate(**opened, C::DeadCode);
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().message(), "inspect cache sqlite error: file is not a database");
    EXPECT_EQ(latest_aggregate_count(**opened, C::DeadCode), std::nullopt);
  } else {
    ADD_FAILURE() << "an existing file opened as no cache";
  }
}

}  // namespace
}  // namespace qor::inspect::manager
