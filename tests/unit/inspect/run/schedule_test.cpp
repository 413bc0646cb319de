// The Tier-2 scheduler with a stand-in for the incremental run: what one call accepts, starts and
// refuses; one background job running its categories in order with growing ids; waiters told
// Ready or Failed; a run that throws still releasing its category.
#include "inspect/run/schedule.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "inspect/worker_pool.h"

namespace qor::inspect::manager {
namespace {

using C = InspectCategory;

// What the stand-in run saw, and how it ends each category.
struct FakeRuns {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<C, std::uint64_t>> seen;  // category and job id, in run order
  std::vector<std::thread::id> threads;
  std::map<C, std::string> fail;                  // categories that fail with this text
  std::set<C> throws;                             // categories whose run throws
  bool hold = false;                              // runs wait until released

  Tier2Run run() {
    return [this](InspectManager& m, Tier2Job job, worker_pool::WorkerPool&) {
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return !hold; });
      seen.emplace_back(job.category, job.job_id);
      threads.push_back(std::this_thread::get_id());
      (void)m.next_job_id();  // a sub-scan takes an id of its own
      if (throws.contains(job.category)) throw std::runtime_error("scanner blew up");
      if (auto it = fail.find(job.category); it != fail.end()) {
        return failed_category_outcome(job, it->second, std::chrono::nanoseconds(0));
      }
      CategoryRunOutput out;
      out.report = {{"category", std::string(category_name(job.category))}, {"count", 2}};
      return completed_category_outcome(job, std::move(out), std::chrono::nanoseconds(0));
    };
  }
  void release() {
    {
      std::lock_guard lk(mu);
      hold = false;
    }
    cv.notify_all();
  }
};

// Waits until the manager counted `n` finished runs; a job that never ends fails the test after a
// bound far above any run here.
::testing::AssertionResult finished(InspectManager& m, std::uint64_t n) {
  for (int i = 0; i < 30000 && m.finished.load() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (m.finished.load() == n) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "finished " << m.finished.load() << ", expected " << n;
}

std::vector<std::string> messages(const std::vector<SkippedCategory>& skipped) {
  std::vector<std::string> out;
  for (const auto& s : skipped) out.push_back(fmt::format("{}: {}", s.category, s.message));
  return out;
}

class Tier2Scheduling : public ::testing::Test {
 protected:
  InspectContext context() { return {"/project", "/storage/inspect", nullptr}; }
  Tier2ScheduleResult schedule(std::vector<C> codes) {
    return schedule_categories(manager_, pool_, context(), std::move(codes), runs_.run());
  }
  bool in_flight(C c) {
    std::lock_guard lk(manager_->in_flight_mutex);
    return manager_->in_flight.contains(AggregateKey{std::nullopt, c});
  }
  // Joins the category's entry as a waiter, as a synchronous request does.
  Receiver<CategoryResult> wait_for(C c) {
    auto [tx, rx] = make_channel<CategoryResult>();
    std::lock_guard lk(manager_->in_flight_mutex);
    manager_->in_flight.at(AggregateKey{std::nullopt, c}).push_back(std::move(tx));
    return std::move(rx);
  }

  std::shared_ptr<InspectManager> manager_ = std::make_shared<InspectManager>();
  FakeRuns runs_;
  inspect::WorkerPool pool_{2};
};

TEST_F(Tier2Scheduling, AllThreeOnAnIdleManagerRunInOneJobInOrder) {
  const auto r = schedule({C::DeadCode, C::UnusedExports, C::Duplicates});
  EXPECT_EQ(r.accepted, (std::vector<C>{C::DeadCode, C::UnusedExports, C::Duplicates}));
  EXPECT_EQ(r.started, r.accepted);
  EXPECT_TRUE(r.skipped.empty());
  ASSERT_TRUE(finished(*manager_, 3));

  std::lock_guard lk(runs_.mu);
  ASSERT_EQ(runs_.seen.size(), 3u);
  EXPECT_EQ(runs_.seen[0].first, C::DeadCode);
  EXPECT_EQ(runs_.seen[1].first, C::UnusedExports);
  EXPECT_EQ(runs_.seen[2].first, C::Duplicates);
  // Each sub-scan took the id between two runs.
  EXPECT_EQ(runs_.seen[0].second, 1u);
  EXPECT_EQ(runs_.seen[1].second, 3u);
  EXPECT_EQ(runs_.seen[2].second, 5u);
  EXPECT_EQ(runs_.threads[0], runs_.threads[1]);
  EXPECT_EQ(runs_.threads[1], runs_.threads[2]);
  EXPECT_TRUE(manager_->in_flight.empty());
}

TEST_F(Tier2Scheduling, RepeatsAndRunningCategoriesAreAcceptedButNotStartedTwice) {
  runs_.hold = true;
  auto r = schedule({C::DeadCode, C::DeadCode});
  EXPECT_EQ(r.accepted, (std::vector<C>{C::DeadCode, C::DeadCode}));
  EXPECT_EQ(r.started, (std::vector<C>{C::DeadCode}));

  // While it runs, asking again starts nothing; another category starts its own job.
  r = schedule({C::DeadCode, C::Duplicates});
  EXPECT_EQ(r.accepted, (std::vector<C>{C::DeadCode, C::Duplicates}));
  EXPECT_EQ(r.started, (std::vector<C>{C::Duplicates}));
  runs_.release();
  ASSERT_TRUE(finished(*manager_, 2));
  std::lock_guard lk(runs_.mu);
  EXPECT_EQ(runs_.seen.size(), 2u);
}

TEST_F(Tier2Scheduling, RefusalsAndEmptyRequestsNeverTakeTheLock) {
  struct Case {
    std::vector<C> codes;
    std::vector<std::string> skipped;
  };
  const Case cases[] = {
      {{C::Metrics, C::CircularDeps},
       {"metrics: inspect category 'metrics' is not a Tier 2 category",
        "circular_deps: inspect category 'circular_deps' is disabled in v0.33"}},
      {{C::Diagnostics, C::ApiSurface, C::Todos},
       {"diagnostics: inspect category 'diagnostics' is not a Tier 2 category",
        "api_surface: inspect category 'api_surface' is disabled in v0.33",
        "todos: inspect category 'todos' is not a Tier 2 category"}},
      {{}, {}},
  };
  // Held by the test: a call that tried to take it would not come back.
  std::unique_lock held(manager_->in_flight_mutex);
  for (const Case& c : cases) {
    auto call = std::async(std::launch::async, [&] { return schedule(c.codes); });
    ASSERT_EQ(call.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the in-flight lock was taken";
    const auto r = call.get();
    EXPECT_TRUE(r.accepted.empty());
    EXPECT_TRUE(r.started.empty());
    EXPECT_EQ(messages(r.skipped), c.skipped);
  }
  EXPECT_TRUE(manager_->in_flight.empty());
}

TEST_F(Tier2Scheduling, MixedRequestsKeepRequestOrderInEveryList) {
  const auto r = schedule({C::Todos, C::Duplicates, C::Complexity, C::DeadCode});
  EXPECT_EQ(r.accepted, (std::vector<C>{C::Duplicates, C::DeadCode}));
  EXPECT_EQ(r.started, r.accepted);
  EXPECT_EQ(messages(r.skipped), (std::vector<std::string>{
                                     "todos: inspect category 'todos' is not a Tier 2 category",
                                     "complexity: inspect category 'complexity' is disabled in v0.33"}));
  ASSERT_TRUE(finished(*manager_, 2));
  std::lock_guard lk(runs_.mu);
  EXPECT_EQ(runs_.seen[0].first, C::Duplicates);
  EXPECT_EQ(runs_.seen[1].first, C::DeadCode);
}

TEST_F(Tier2Scheduling, WaitersHearReadyFailedOrAThrownRunAndTheCategoryIsFreeAgain) {
  runs_.fail[C::UnusedExports] = "unused_exports scan failed:\nparse error";
  runs_.throws.insert(C::Duplicates);
  runs_.hold = true;
  ASSERT_EQ(schedule({C::DeadCode, C::UnusedExports, C::Duplicates}).started.size(), 3u);
  auto dead = wait_for(C::DeadCode);
  auto unused = wait_for(C::UnusedExports);
  auto dup = wait_for(C::Duplicates);
  auto gone = wait_for(C::Duplicates);
  { Receiver<CategoryResult> dropped = std::move(gone); }  // stopped listening: skipped silently
  runs_.release();

  auto ready = dead.recv();
  ASSERT_TRUE(ready && std::holds_alternative<ReadyResult>(*ready));
  EXPECT_EQ(std::get<ReadyResult>(*ready).report["category"], "dead_code");
  auto failed = unused.recv();
  ASSERT_TRUE(failed && std::holds_alternative<FailedResult>(*failed));
  EXPECT_EQ(std::get<FailedResult>(*failed).message, "unused_exports scan failed:\nparse error");
  auto thrown = dup.recv();
  ASSERT_TRUE(thrown && std::holds_alternative<FailedResult>(*thrown));
  EXPECT_EQ(std::get<FailedResult>(*thrown).message, "duplicates background run failed: scanner blew up");

  ASSERT_TRUE(finished(*manager_, 3));
  for (C c : {C::DeadCode, C::UnusedExports, C::Duplicates}) EXPECT_FALSE(in_flight(c)) << category_name(c);

  // The thrown run left nothing behind: the category starts again.
  runs_.throws.clear();
  EXPECT_EQ(schedule({C::Duplicates}).started, (std::vector<C>{C::Duplicates}));
  ASSERT_TRUE(finished(*manager_, 4));
}

}  // namespace
}  // namespace qor::inspect::manager
