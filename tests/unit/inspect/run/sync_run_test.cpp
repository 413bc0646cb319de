// The inspect command's synchronous run over a real dispatcher and pool: a quick run answers
// Ready; a held run answers from the cache while it goes on and is persisted later; requests share
// runs; other outcomes are persisted while waiting; refusals touch nothing.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "inspect/run/job_dispatcher.h"
#include "inspect/cache/cache.h"
#include "inspect/cache/persist.h"
#include "inspect/run/sync_run.h"
#include "storage_test_support.h"
#include "support/worker_pool.h"

namespace qor::inspect::manager {
namespace sync_run_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::qor::test::make_tree;
using ::qor::test::TempDir;
using C = InspectCategory;

// Holds the jobs of the categories it is told to hold until released; counts every job it runs.
class Gate {
 public:
  void hold(C category) {
    std::lock_guard lock(mu_);
    held_.insert(category);
  }
  void release(C category) {
    {
      std::lock_guard lock(mu_);
      held_.erase(category);
    }
    cv_.notify_all();
  }
  int runs(C category) {
    std::lock_guard lock(mu_);
    return runs_[category];
  }
  void pass(C category) {
    std::unique_lock lock(mu_);
    ++runs_[category];
    cv_.wait(lock, [&] { return !held_.contains(category); });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<C> held_;
  std::map<C, int> runs_;
};

struct SyncRunFixture : ::testing::Test {
  TempDir dir;
  fs::path root = dir / "p";
  fs::path inspect = dir / "store/inspect";
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  InspectManager manager;
  std::shared_ptr<worker_pool::WorkerPool> pool;

  void SetUp() override {
    make_tree(root, {"a.ts=// TODO: top\nexport const a = 1;\n", "src/b.ts=// FIXME(bo): inner\nexport const b = 2;\n",
                     "notes.txt=TODO: not code\n"});
  }
  // One worker: jobs run one after another, in the order they were sent.
  void start(std::size_t threads = 1) {
    pool = std::make_shared<worker_pool::WorkerPool>(threads, "sync-test-");
    auto body = job_dispatcher::category_job_runner(*pool);
    job_dispatcher::start_dispatcher(manager, pool,
                               std::make_shared<const std::function<CategoryOutcome(Tier2Job)>>(
                                   [gate = gate, body](Tier2Job job) {
                                     gate->pass(job.category);
                                     return (*body)(std::move(job));
                                   }));
  }
  InspectContext context() const { return InspectContext{root, inspect, nullptr}; }
  CategoryResult run(C category, InspectScope scope) {
    return run_category_sync(manager, context(), category, std::move(scope));
  }
  CategoryResult run(C category) { return run(category, InspectScope::whole_project(root)); }
  bool in_flight(const AggregateKey& key) {
    std::lock_guard lock(manager.in_flight_mutex);
    return manager.in_flight.contains(key);
  }
  // The idle tick's part: the next outcome, persisted.
  void persist_next() {
    std::optional<CategoryOutcome> outcome = manager.results.recv();
    ASSERT_TRUE(outcome);
    persist_category_result(manager, std::move(*outcome));
  }
};

const json& report_of(const CategoryResult& r) {
  static const json none;
  if (auto* ready = std::get_if<ReadyResult>(&r)) return ready->report;
  if (auto* cached = std::get_if<CachedResult>(&r)) return cached->report ? *cached->report : none;
  return none;
}

std::string describe(const CategoryResult& r) {
  if (auto* f = std::get_if<FailedResult>(&r)) return "Failed: " + f->message;
  return std::to_string(r.index()) + " " + report_of(r).dump();
}

TEST_F(SyncRunFixture, AQuickRunIsReadyAndFittedToItsScope) {
  start();
  const CategoryResult whole = run(C::Todos);
  ASSERT_TRUE(std::holds_alternative<ReadyResult>(whole)) << describe(whole);
  EXPECT_EQ(report_of(whole)["count"], 2);

  const CategoryResult src = run(C::Todos, InspectScope{root, {root / "src"}, "src"});
  ASSERT_TRUE(std::holds_alternative<ReadyResult>(src)) << describe(src);
  EXPECT_EQ(report_of(src)["count"], 1);
  EXPECT_EQ(report_of(src)["items"][0]["file"], "src/b.ts");

  const CategoryResult metrics = run(C::Metrics);
  ASSERT_TRUE(std::holds_alternative<ReadyResult>(metrics)) << describe(metrics);
  EXPECT_EQ(report_of(metrics)["files"], 2);  // notes.txt is no candidate
  EXPECT_TRUE(manager.in_flight.empty());
}

TEST_F(SyncRunFixture, ASlowRunAnswersFromTheCacheAndIsPersistedLater) {
  start();
  const AggregateKey key{"project", C::Todos};
  gate->hold(C::Todos);
  const CategoryResult first = run(C::Todos);
  ASSERT_TRUE(std::holds_alternative<AbsentResult>(first)) << describe(first);
  EXPECT_TRUE(std::get<AbsentResult>(first).in_flight);
  EXPECT_TRUE(in_flight(key));

  // A second request joins the run instead of starting another.
  const CategoryResult second = run(C::Todos);
  EXPECT_TRUE(std::holds_alternative<AbsentResult>(second)) << describe(second);
  EXPECT_EQ(gate->runs(C::Todos), 1);

  gate->release(C::Todos);
  persist_next();
  EXPECT_FALSE(in_flight(key));

  // The next request starts a new run; held again, it answers with the last report.
  make_tree(root, {"c.ts=// HACK: third\n"});
  gate->hold(C::Todos);
  const CategoryResult third = run(C::Todos);
  ASSERT_TRUE(std::holds_alternative<CachedResult>(third)) << describe(third);
  EXPECT_TRUE(std::get<CachedResult>(third).in_flight);
  EXPECT_EQ(report_of(third)["count"], 2);
  EXPECT_EQ(gate->runs(C::Todos), 2);
  gate->release(C::Todos);
  persist_next();
  const CategoryResult fourth = run(C::Todos);
  EXPECT_EQ(report_of(fourth)["count"], 3) << describe(fourth);
}

TEST_F(SyncRunFixture, OtherOutcomesArePersistedWhileWaiting) {
  start();
  gate->hold(C::Todos);
  ASSERT_TRUE(std::holds_alternative<AbsentResult>(run(C::Todos)));
  // Released now, the to-do job finishes on the one worker before the metrics job starts, so its
  // outcome arrives first and the metrics wait persists it.
  gate->release(C::Todos);
  const CategoryResult metrics = run(C::Metrics);
  ASSERT_TRUE(std::holds_alternative<ReadyResult>(metrics)) << describe(metrics);
  EXPECT_FALSE(in_flight({"project", C::Todos}));
  auto cache = open_cache(manager, inspect, root);
  ASSERT_TRUE(cache);
  auto todos = (*cache)->cached_aggregate({"project", C::Todos});
  ASSERT_TRUE(todos && *todos);
  EXPECT_EQ((**todos)["count"], 2);
}

TEST_F(SyncRunFixture, ARequestJoinsABackgroundRefresh) {
  start();
  const AggregateKey key{std::nullopt, C::DeadCode};
  {
    std::lock_guard lock(manager.in_flight_mutex);
    manager.in_flight[key];  // as the Tier-2 scheduler leaves it: no waiters
  }
  // The refresh ends on another thread once the request waits for it, and tells its waiters itself.
  std::thread refresh([&] {
    std::vector<Waiter> waiters;
    while (waiters.empty()) {
      std::this_thread::yield();
      std::lock_guard lock(manager.in_flight_mutex);
      if (!manager.in_flight[key].empty()) {
        waiters = std::move(manager.in_flight[key]);
        manager.in_flight.erase(key);
      }
    }
    for (const Waiter& w : waiters) w.send(ReadyResult{json{{"count", 0}, {"items", json::array()}}});
  });
  const CategoryResult result = run(C::DeadCode);
  refresh.join();
  ASSERT_TRUE(std::holds_alternative<ReadyResult>(result)) << describe(result);
  EXPECT_EQ(report_of(result)["count"], 0);
  EXPECT_EQ(gate->runs(C::DeadCode), 0);
}

TEST_F(SyncRunFixture, WithoutADispatcherNothingStaysBehind) {
  // Never started, and started but ended.
  const CategoryResult never = run(C::Todos);
  ASSERT_TRUE(std::holds_alternative<FailedResult>(never));
  EXPECT_EQ(std::get<FailedResult>(never).message, "inspect dispatch loop is unavailable");
  EXPECT_TRUE(manager.in_flight.empty());

  auto [jobs, gone] = make_channel<Tier2Job>();
  manager.job_sender = std::move(jobs);
  { auto dropped = std::move(gone); }
  const CategoryResult ended = run(C::Metrics);
  ASSERT_TRUE(std::holds_alternative<FailedResult>(ended));
  EXPECT_EQ(std::get<FailedResult>(ended).message, "inspect dispatch loop is unavailable");
  EXPECT_TRUE(manager.in_flight.empty());
}

TEST_F(SyncRunFixture, DisabledCodesTouchNothing) {
  start();
  for (C category : {C::Complexity, C::OutdatedDeps, C::ApiSurface}) {
    const CategoryResult r = run(category);
    ASSERT_TRUE(std::holds_alternative<FailedResult>(r));
    EXPECT_EQ(std::get<FailedResult>(r).message,
              fmt::format("inspect category '{}' is disabled in v0.33", category_name(category)));
  }
  EXPECT_FALSE(fs::exists(inspect));
  EXPECT_TRUE(manager.in_flight.empty());
  EXPECT_EQ(gate->runs(C::Complexity), 0);
}

}  // namespace
}  // namespace sync_run_test
}  // namespace qor::inspect::manager
