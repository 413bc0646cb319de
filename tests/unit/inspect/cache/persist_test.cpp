// Persisting outcomes: the rows one transaction deletes, keeps and upserts, the report and run time
// stored with them, the rollback when a statement fails, the scope-bound reports kept in memory
// only, and the waiters each sent the one result.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "inspect/cache/cache.h"
#include "inspect/run/manager.h"
#include "inspect/run/outcome.h"
#include "inspect/cache/persist.h"
#include "storage/project_key.h"
#include "storage_test_support.h"

namespace qor::inspect::manager {
namespace persist_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::qor::test::make_tree;
using ::qor::test::sqlite_cli;
using ::qor::test::TempDir;
using C = InspectCategory;

parser::FileStamp stamp(std::uint8_t fill, std::int64_t sec = 1'700'000'000) {
  parser::FileStamp s;
  s.mtime = {sec, 5};
  s.size = 42;
  s.content_hash.fill(fill);
  return s;
}

// sec is a parameter so that a test can pass a time before 1970 and see how it is stored.
FileContribution row(const fs::path& path, std::uint8_t fill, json body = json::object(), std::set<std::string> names = {},
                     std::int64_t sec = 1'700'000'000) {
  return FileContribution{path, stamp(fill, sec), std::move(body), std::move(names), C::DeadCode};
}

// Every statement a connection starts, as its SQL text.
class StatementLog {
 public:
  // Hands SQLite a pointer to this object, which therefore must not move; the destructor withdraws
  // it before the object goes.
  explicit StatementLog(Tier2Cache& cache) : db_(cache.raw_connection_for_test()) {
    sqlite3_trace_v2(db_, SQLITE_TRACE_STMT, &StatementLog::on_statement, this);
  }
  ~StatementLog() { sqlite3_trace_v2(db_, 0, nullptr, nullptr); }
  std::vector<std::string> take() { return std::exchange(sql_, {}); }

 private:
  static int on_statement(unsigned, void* self, void*, void* text) {
    static_cast<StatementLog*>(self)->sql_.emplace_back(static_cast<const char*>(text));
    return 0;
  }
  sqlite3* db_;
  std::vector<std::string> sql_;
};

// The result a waiter was sent, if any.
struct Waiting {
  Receiver<CategoryResult> rx;
  // Does not block. persist_category_result sends before it returns, so a result that is due is
  // already in the channel; an empty or closed channel gives nullopt.
  std::optional<CategoryResult> take() {
    std::optional<CategoryResult> out;
    return rx.try_recv(out) == RecvStatus::Value ? out : std::nullopt;
  }
};

struct PersistFixture : ::testing::Test {
  TempDir dir;
  fs::path root = dir / "p";
  fs::path inspect = dir / "store/inspect";
  InspectManager manager;
  std::shared_ptr<Tier2Cache> cache;

  void SetUp() override {
    make_tree(root, {"a.ts", "b.ts", "c.ts", "d.ts"});
    auto opened = open_cache(manager, inspect, root);
    ASSERT_TRUE(opened) << opened.error();
    // persist_category_result opens the cache through the same manager and directory and so gets
    // this very handle. That is why a clock or a statement log set on it takes effect inside the
    // calls under test.
    cache = *opened;
  }
  std::string cli(std::string_view sql) { return sqlite_cli(inspect / (storage::project_cache_key(root) + ".sqlite"), sql); }

  // Registers a sender under the key, as a caller waiting for a running job would be. It must come
  // before the persist call, which sends to the waiters it finds; further calls for the same key
  // add to the list.
  Waiting wait_for(const AggregateKey& key) {
    auto [tx, rx] = make_channel<CategoryResult>();
    std::lock_guard lock(manager.in_flight_mutex);
    manager.in_flight[key].push_back(std::move(tx));
    return Waiting{std::move(rx)};
  }

  // files are the candidates of the run and rows the ones scanned again. A stored path missing
  // from files is deleted; one in files without a new row is kept.
  CategoryOutcome outcome(AggregateKey key, std::vector<fs::path> files, std::vector<FileContribution> rows, json report) {
    Tier2Job job;
    job.project_root = root;
    job.inspect_dir = inspect;
    // Read before the key is moved away on the next line.
    job.category = key.category;
    job.key = std::move(key);
    job.job_id = 9;
    return completed_category_outcome(job, CategoryRunOutput{std::move(files), std::move(rows), std::move(report)}, {});
  }
  CategoryOutcome failure(AggregateKey key, std::string text) {
    Tier2Job job;
    job.project_root = root;
    job.inspect_dir = inspect;
    job.category = key.category;
    job.key = std::move(key);
    return failed_category_outcome(job, std::move(text), {});
  }

  // a, b and c stored at time 1000 with the report {"count": 1}.
  void store_earlier_run() {
    cache->set_clock_for_test([] { return std::int64_t{1000}; });
    ContributionChanges changes;
    changes.upserts = {row(root / "a.ts", 1), row(root / "b.ts", 2), row(root / "c.ts", 3)};
    auto hash = cache->apply_contribution_changes(C::DeadCode, changes, root);
    ASSERT_TRUE(hash);
    // Also records the run time 1000, which the rollback test expects to find unchanged.
    ASSERT_TRUE(cache->store_aggregate({std::nullopt, C::DeadCode}, *hash, json{{"count", 1}}));
    // Moves the clock on, so that 2000 in a row marks a write by the call under test and 1000 an
    // earlier one.
    cache->set_clock_for_test([] { return std::int64_t{2000}; });
  }
  // Two digits of the hash are enough to identify a row, as stamp() repeats one byte: a fill of 7
  // shows as 07.
  std::string rows() { return cli("SELECT file_path, substr(file_hash, 1, 2), generated_at, CAST(contribution AS TEXT) FROM tier2_contributions ORDER BY file_path;"); }
};

// Without a scope the report belongs in the database; the keys with a scope below are answered
// from memory.
const AggregateKey kDeadCode{std::nullopt, C::DeadCode};

TEST_F(PersistFixture, OneTransactionDeletesKeepsAndUpserts) {
  store_earlier_run();
  Waiting w = wait_for(kDeadCode);
  // Created after the earlier run was stored, so the log begins with the transaction under test.
  StatementLog log(*cache);
  const json report = {{"count", 2}, {"items", json::array()}};
  // c.ts left the candidates; a.ts stays without a rescan; b.ts was rescanned; d.ts is new.
  persist_category_result(manager, outcome(kDeadCode, {root / "a.ts", root / "b.ts", root / "d.ts"},
                                           {row(root / "b.ts", 7, json{{"type_ref_names", {"Stale"}}}),
                                            row(root / "d.ts", 8, json{{"file", "d.ts"}}, {"Zed", "Alpha"}, -5)},
                                           report));
  const std::vector<std::string> sql = log.take();
  // The least that must appear: BEGIN, the list of stored paths, one delete, two upserts, the
  // report, the run time and COMMIT.
  ASSERT_GE(sql.size(), 8u);
  EXPECT_EQ(sql.front(), "BEGIN DEFERRED");
  // The stored paths are read inside the transaction, so the choice of rows to delete rests on the
  // same state that is then changed.
  EXPECT_EQ(sql[1], "SELECT file_path FROM tier2_contributions WHERE category = ?1 AND project_key = ?2");
  EXPECT_EQ(sql[2], "DELETE FROM tier2_contributions WHERE category = ?1 AND project_key = ?2 AND file_path = ?3");
  EXPECT_EQ(sql.back(), "COMMIT");
  // One upsert each for b.ts and d.ts. a.ts was not scanned again and must not be rewritten.
  EXPECT_EQ(std::count_if(sql.begin(), sql.end(), [](const std::string& s) { return s.starts_with("INSERT INTO tier2_contributions"); }), 2);

  // One generated_at for every row of the run; a.ts keeps its earlier row.
  EXPECT_EQ(rows(), "a.ts|01|1000|{}\n"
                    "b.ts|07|2000|{}\n"
                    "d.ts|08|2000|{\"file\":\"d.ts\",\"type_ref_names\":[\"Alpha\",\"Zed\"]}\n");
  // d.ts was given a time of -5 seconds, which is stored as 0.
  EXPECT_EQ(cli("SELECT file_mtime_ns FROM tier2_contributions WHERE file_path = 'd.ts';"), "0\n");
  auto hash = cache->contribution_set_hash(C::DeadCode);
  ASSERT_TRUE(hash);
  // The report must carry the hash of the rows as they are after this run, or it would not be
  // served again.
  EXPECT_EQ(cli("SELECT contribution_set_hash, CAST(aggregate AS TEXT), generated_at FROM tier2_aggregates;"),
            *hash + "|{\"count\":2,\"items\":[]}|2000\n");
  EXPECT_EQ(cli("SELECT category, last_full_run FROM tier2_meta;"), "dead_code|2000\n");
  EXPECT_EQ(*cache->cached_aggregate(kDeadCode), report);

  auto sent = w.take();
  ASSERT_TRUE(sent);
  ASSERT_TRUE(std::holds_alternative<ReadyResult>(*sent));
  EXPECT_EQ(std::get<ReadyResult>(*sent).report, report);
  // The entry is removed along with the answer, so the key no longer counts as running.
  EXPECT_FALSE(manager.in_flight.contains(kDeadCode));
}

TEST_F(PersistFixture, ARunWithoutRescansStillStampsTheReport) {
  store_earlier_run();
  // With no new rows and the same candidates the contributions keep their time 1000, but the
  // report is replaced and the run time moves to 2000.
  persist_category_result(manager, outcome(kDeadCode, {root / "a.ts", root / "b.ts", root / "c.ts"}, {}, json{{"count", 3}}));
  EXPECT_EQ(cli("SELECT generated_at FROM tier2_contributions;"), "1000\n1000\n1000\n");
  EXPECT_EQ(cli("SELECT CAST(aggregate AS TEXT), generated_at FROM tier2_aggregates;"), "{\"count\":3}|2000\n");
  EXPECT_EQ(cli("SELECT last_full_run FROM tier2_meta;"), "2000\n");
}

TEST_F(PersistFixture, AFailingStatementRollsEverythingBack) {
  store_earlier_run();
  const std::string before = rows();
  // A real failure in the middle of the transaction: the report's write is refused after the rows
  // were already changed.
  cli("CREATE TRIGGER refuse_insert BEFORE INSERT ON tier2_aggregates BEGIN SELECT RAISE(ABORT, 'refused by test'); END;"
      "CREATE TRIGGER refuse_update BEFORE UPDATE ON tier2_aggregates BEGIN SELECT RAISE(ABORT, 'refused by test'); END;");
  // The triggers cover both ways the upsert can write the report, as a new row or as an update of
  // the stored one.
  Waiting w = wait_for(kDeadCode);
  // By the time the report is refused, b.ts and c.ts have been deleted and a.ts rewritten, so the
  // rollback has to bring back three rows.
  persist_category_result(manager, outcome(kDeadCode, {root / "a.ts"}, {row(root / "a.ts", 9)}, json{{"count", 5}}));
  auto sent = w.take();
  ASSERT_TRUE(sent);
  ASSERT_TRUE(std::holds_alternative<FailedResult>(*sent));
  EXPECT_EQ(std::get<FailedResult>(*sent).message.rfind("inspect cache sqlite error: ", 0), 0u);
  EXPECT_NE(std::get<FailedResult>(*sent).message.find("refused by test"), std::string::npos);
  EXPECT_EQ(rows(), before);
  EXPECT_EQ(cli("SELECT last_full_run FROM tier2_meta;"), "1000\n");
  // Autocommit is off while a transaction is open. If it stayed off here, the next BEGIN on this
  // shared connection would fail.
  EXPECT_FALSE(sqlite3_get_autocommit(cache->raw_connection_for_test()) == 0);
  EXPECT_EQ(*cache->cached_aggregate(kDeadCode), json({{"count", 1}}));  // the last good report stays
  EXPECT_FALSE(manager.in_flight.contains(kDeadCode));
}

TEST_F(PersistFixture, AFailedRunWritesNothingAndEveryWaiterHearsIt) {
  store_earlier_run();
  const std::string before = rows();
  Waiting first = wait_for(kDeadCode);
  Waiting second = wait_for(kDeadCode);
  // The line break checks that the text reaches the waiters unchanged.
  persist_category_result(manager, failure(kDeadCode, "scan failed:\nsecond line"));
  for (Waiting* w : {&first, &second}) {
    auto sent = w->take();
    ASSERT_TRUE(sent);
    ASSERT_TRUE(std::holds_alternative<FailedResult>(*sent));
    EXPECT_EQ(std::get<FailedResult>(*sent).message, "scan failed:\nsecond line");
  }
  EXPECT_EQ(rows(), before);
  EXPECT_EQ(*cache->cached_aggregate(kDeadCode), json({{"count", 1}}));
}

TEST_F(PersistFixture, ScopeBoundReportsStayInMemory) {
  const AggregateKey src{"src", C::Todos};
  Waiting w = wait_for(src);
  persist_category_result(manager, outcome(src, {root / "a.ts"}, {}, json{{"count", 4}}));
  // The counts are added up, so 0 means that all three tables are empty.
  EXPECT_EQ(cli("SELECT (SELECT count(*) FROM tier2_contributions) + (SELECT count(*) FROM tier2_aggregates) + "
                "(SELECT count(*) FROM tier2_meta);"),
            "0\n");
  EXPECT_EQ(*cache->cached_aggregate(src), json({{"count", 4}}));
  // The scope is part of the key: a report for "src" is no answer for "project", even in the same
  // category.
  EXPECT_FALSE(*cache->cached_aggregate({"project", C::Todos}));
  auto sent = w.take();
  ASSERT_TRUE(sent);
  EXPECT_EQ(std::get<ReadyResult>(*sent).report, json({{"count", 4}}));
}

TEST_F(PersistFixture, AWaiterThatGaveUpIsPassedOver) {
  const AggregateKey key{"project", C::Metrics};
  { Waiting gone = wait_for(key); }  // its receiving end is dropped
  // Queued behind the abandoned waiter, so it gets its result only if the failed send before it
  // does not end the loop.
  Waiting still = wait_for(key);
  persist_category_result(manager, outcome(key, {}, {}, json{{"files", 0}}));
  EXPECT_TRUE(still.take());
  EXPECT_TRUE(manager.in_flight.empty());
}

TEST_F(PersistFixture, ACacheThatCannotOpenFailsTheWaiters) {
  // A regular file at this path keeps any directory from being made below it.
  make_tree(dir.path(), {"blocked"});
  const AggregateKey key{"project", C::Metrics};
  Waiting w = wait_for(key);
  CategoryOutcome out = outcome(key, {}, {}, json::object());
  // Replaced after the outcome is built, so that persisting has to open a different cache and
  // cannot use the handle the fixture already holds.
  out.inspect_dir = dir / "blocked/inspect";  // under a regular file
  persist_category_result(manager, std::move(out));
  auto sent = w.take();
  ASSERT_TRUE(sent);
  ASSERT_TRUE(std::holds_alternative<FailedResult>(*sent));
  EXPECT_EQ(std::get<FailedResult>(*sent).message.rfind("failed to open inspect cache: inspect cache io error: ", 0), 0u)
      << std::get<FailedResult>(*sent).message;
}

}  // namespace
}  // namespace persist_test
}  // namespace qor::inspect::manager
