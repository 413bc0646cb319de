// The dispatcher thread and the job body: jobs sent on the manager's job channel run on the pool
// and come back on its results channel, one outcome per job whatever happens to the job.
#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "inspect/run/job_dispatcher.h"
#include "inspect/cache/cache.h"
#include "inspect/cache/persist.h"
#include "inspect/module.h"
#include "storage_test_support.h"
#include "support/worker_pool.h"

namespace qor::inspect::job_dispatcher {
namespace {

namespace fs = std::filesystem;
using manager::AggregateKey;
using manager::CategoryOutcome;
using manager::InspectCategory;
using manager::Tier2Job;
using nlohmann::json;
using ::qor::test::make_tree;
using ::qor::test::TempDir;

// Builds a job the way the tests need it. An empty file list is fine for runners that never look
// at files, and for jobs that carry a scope to list.
Tier2Job job_for(InspectCategory category, const fs::path& root, std::vector<fs::path> files = {},
                 std::uint64_t id = 7) {
  Tier2Job job;
  job.project_root = root;
  job.inspect_dir = root / ".inspect";
  job.category = category;
  // Scope-bound categories get the scope "project" and the others none. The key comes back with
  // the outcome, and the tests compare it.
  job.key = AggregateKey{manager::is_scope_bound(category) ? std::optional<std::string>("project") : std::nullopt,
                         category};
  job.job_id = id;
  job.files = std::move(files);
  return job;
}

// A dispatcher over a pool of its own; the default runner is the real job body.
struct Dispatcher {
  // Declared before the manager and so destroyed after it: the manager's job sender goes away
  // while this pool still stands.
  std::shared_ptr<worker_pool::WorkerPool> pool;
  manager::InspectManager manager;

  // The pool is built in the initializer list because the default runner made in the body refers
  // to it.
  explicit Dispatcher(std::size_t threads, InspectJobRunner runner = nullptr)
      : pool(std::make_shared<worker_pool::WorkerPool>(threads, "disp-test-")) {
    start_dispatcher(manager, pool, runner ? std::move(runner) : category_job_runner(*pool));
  }

  // Sends one job and blocks until an outcome arrives. It takes whichever outcome comes next, so
  // no other job may be pending when it is called.
  CategoryOutcome round_trip(Tier2Job job) {
    EXPECT_TRUE(manager.job_sender.send(std::move(job)));
    std::optional<CategoryOutcome> outcome = manager.results.recv();
    EXPECT_TRUE(outcome);
    // A function that returns a value cannot use ASSERT, so a closed channel is reported above and
    // an empty outcome is handed back.
    return outcome ? std::move(*outcome) : CategoryOutcome{};
  }
};

// Wraps a callable as the shared, const function the dispatcher takes. std::function requires it
// to be copyable, so tests capture a shared_future and not a plain future.
InspectJobRunner runner_of(std::function<CategoryOutcome(Tier2Job)> f) {
  return std::make_shared<const std::function<CategoryOutcome(Tier2Job)>>(std::move(f));
}

// Gives the empty text for a success, so it can be used in any failure message without a check
// first.
std::string error_of(const CategoryOutcome& outcome) { return outcome.result ? "" : outcome.result.error(); }

TEST(InspectDispatch, EachCategoryComesBackAsItsOutcome) {
  TempDir dir;
  make_tree(dir.path(), {"a.ts=// TODO(ann): split\nexport const a = 1;\n", "b.py=# FIXME later\nx = 1\n",
                         "c.go=package c\n", "d.rs=fn main() {}\n"});
  const std::vector<fs::path> files = {dir / "a.ts", dir / "b.py", dir / "c.go", dir / "d.rs"};
  // One worker: the metrics and to-do steps spread their files over the pool their job runs on.
  Dispatcher d(1);

  // An id other than the default 7 shows that the outcome carries this job's own id.
  const CategoryOutcome metrics = d.round_trip(job_for(InspectCategory::Metrics, dir.path(), files, 11));
  ASSERT_TRUE(metrics.result) << error_of(metrics);
  EXPECT_EQ(metrics.job_id, 11u);
  EXPECT_EQ(metrics.key, (AggregateKey{"project", InspectCategory::Metrics}));
  EXPECT_EQ(metrics.result->files, files);
  EXPECT_TRUE(metrics.result->contributions.empty());
  EXPECT_EQ(metrics.result->report["files"], 4);
  // Each file counts one more than its newlines: two lines make 3 for a.ts and b.py, and one line
  // makes 2 for c.go and d.rs, 10 in total.
  EXPECT_EQ(metrics.result->report["loc"], 3 + 3 + 2 + 2);

  const CategoryOutcome todos = d.round_trip(job_for(InspectCategory::Todos, dir.path(), files));
  ASSERT_TRUE(todos.result) << error_of(todos);
  EXPECT_EQ(todos.result->report["count"], 2);
  // The author is the text in parentheses after the marker.
  EXPECT_EQ(todos.result->report["items"][0]["author"], "ann");
  EXPECT_EQ(todos.result->files.size(), 4u);

  // Only fragments of the message are listed, and each must occur in it.
  const struct {
    InspectCategory category;
    std::vector<std::string> says;
  } refused[] = {
      {InspectCategory::Diagnostics, {"main thread", "run_diagnostics_category", "inspect worker pool"}},
      {InspectCategory::Complexity, {"inspect category 'complexity' is not active in v0.33"}},
      {InspectCategory::ApiSurface, {"inspect category 'api_surface' is not active in v0.33"}},
  };
  for (const auto& c : refused) {
    const CategoryOutcome outcome = d.round_trip(job_for(c.category, dir.path(), files));
    ASSERT_FALSE(outcome.result) << manager::category_name(c.category);
    // A failure still names its category, so the receiver can tell which job it belongs to.
    EXPECT_EQ(outcome.category, c.category);
    for (const std::string& s : c.says) EXPECT_NE(outcome.result.error().find(s), std::string::npos) << s;
  }
}

// The command's caller hands over a scope, not a list: the worker lists the candidates itself.
TEST(InspectDispatch, AJobCarryingItsScopeListsItsFilesOnTheWorker) {
  TempDir dir;
  make_tree(dir.path(), {"src/a.ts=// TODO one\n", "src/b.py=# TODO two\n", "lib/c.go=// TODO three\n",
                         "src/notes.txt=TODO not a source file\n"});
  Dispatcher d(1);
  // An empty scope means the whole root. The text file has a marker as well but is not a source
  // file, so neither case may list it.
  const struct {
    std::vector<fs::path> within;
    std::vector<fs::path> files;
  } cases[] = {
      {{}, {dir / "lib/c.go", dir / "src/a.ts", dir / "src/b.py"}},
      {{dir / "src"}, {dir / "src/a.ts", dir / "src/b.py"}},
  };
  for (const auto& c : cases) {
    Tier2Job job = job_for(InspectCategory::Todos, dir.path());
    job.list_within = c.within;
    const CategoryOutcome todos = d.round_trip(std::move(job));
    ASSERT_TRUE(todos.result) << error_of(todos);
    // The files come in path order, lib before src, whatever order they were created in.
    EXPECT_EQ(todos.result->files, c.files);
    // Each source file has exactly one marker, so the two numbers must agree.
    EXPECT_EQ(todos.result->report["count"], c.files.size());
  }
}

TEST(InspectDispatch, AThrowingJobYieldsAFailureAndTheWorkerGoesOn) {
  // Job 1 throws a standard exception, whose text ends up in the error. Job 2 throws an int, which
  // carries no text and yields the fixed wording. The root "/p" is never read.
  Dispatcher d(1, runner_of([](Tier2Job job) -> CategoryOutcome {
    if (job.job_id == 1) throw std::runtime_error("scanner blew up");
    if (job.job_id == 2) throw 42;
    return manager::completed_category_outcome(job, {}, {});
  }));
  const CategoryOutcome thrown = d.round_trip(job_for(InspectCategory::Todos, "/p", {}, 1));
  EXPECT_EQ(error_of(thrown), "inspect category 'todos' job failed: scanner blew up");
  EXPECT_EQ(thrown.job_id, 1u);
  EXPECT_EQ(thrown.key, (AggregateKey{"project", InspectCategory::Todos}));
  EXPECT_EQ(thrown.project_root, "/p");
  EXPECT_EQ(error_of(d.round_trip(job_for(InspectCategory::Metrics, "/p", {}, 2))),
            "inspect category 'metrics' job failed: unknown exception");
  // There is only one worker, so a success here shows that it outlived both exceptions.
  EXPECT_TRUE(d.round_trip(job_for(InspectCategory::Metrics, "/p", {}, 3)).result);
}

TEST(InspectDispatch, OutcomesArriveInCompletionOrder) {
  // The first job is held until the second one's outcome has arrived; on two workers the second
  // overtakes it.
  std::promise<void> gate;
  // The runner must be copyable and is called as const, and a shared_future allows both.
  std::shared_future<void> open = gate.get_future().share();
  // Two workers are needed: with one, job 1 would hold it and the first recv below would never
  // return.
  Dispatcher d(2, runner_of([open](Tier2Job job) {
    if (job.job_id == 1) open.wait();
    return manager::completed_category_outcome(job, {}, {});
  }));
  // Sent directly, because round_trip would wait here for the outcome of the job being held.
  ASSERT_TRUE(d.manager.job_sender.send(job_for(InspectCategory::Metrics, "/p", {}, 1)));
  ASSERT_TRUE(d.manager.job_sender.send(job_for(InspectCategory::Metrics, "/p", {}, 2)));
  EXPECT_EQ(d.manager.results.recv()->job_id, 2u);
  gate.set_value();
  EXPECT_EQ(d.manager.results.recv()->job_id, 1u);
}

TEST(InspectDispatch, ADroppedResultsReceiverDropsTheOutcome) {
  Dispatcher d(1);
  // Assigning an empty receiver destroys the old one, so the job's outcome has nowhere to go when
  // it is sent.
  d.manager.results = Receiver<CategoryOutcome>();
  ASSERT_TRUE(d.manager.job_sender.send(job_for(InspectCategory::Complexity, "/p")));
  // The one worker takes the next task only after the job's task has ended.
  std::promise<void> next;
  d.pool->submit([&next] { next.set_value(); });
  next.get_future().get();
}

TEST(InspectDispatch, ClosingTheJobSenderEndsTheLoopWhileHandedJobsFinish) {
  auto pool = std::make_shared<worker_pool::WorkerPool>(1, "disp-close-");
  // The channels are made by hand and the loop runs on the test's own thread, so the test can
  // close the sender and join the loop.
  auto [job_tx, job_rx] = make_channel<Tier2Job>();
  auto [result_tx, result_rx] = make_channel<CategoryOutcome>();
  std::latch started(1);
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  // The receiver and the result sender are moved in, so the test keeps no result sender that would
  // hold that channel open.
  std::thread loop(dispatch_loop, std::move(job_rx), std::move(result_tx), pool, runner_of([&started, open](Tier2Job job) {
                     started.count_down();
                     open.wait();
                     return manager::completed_category_outcome(job, {}, {});
                   }));
  ASSERT_TRUE(job_tx.send(job_for(InspectCategory::Metrics, "/p", {}, 5)));
  // Once the job has started it has surely been handed to the pool, so closing the channel next
  // cannot overtake it.
  started.wait();
  // Replacing the only sender with an empty one closes the job channel.
  job_tx = Sender<Tier2Job>();
  // The gate is still shut here, so a loop that waited for its jobs would hang the test.
  loop.join();  // ends although its job still runs
  gate.set_value();
  std::optional<CategoryOutcome> outcome = result_rx.recv();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->job_id, 5u);
  EXPECT_FALSE(result_rx.recv());  // no sender is left once the task is done
}

TEST(InspectDispatch, TheModuleStartsTheDispatcherWithItsPool) {
  Module module;
  // The sender stays empty until the pool is first asked for; that call starts the dispatcher.
  EXPECT_FALSE(module.manager->job_sender);
  module.pool();
  ASSERT_TRUE(module.manager->job_sender);
  ASSERT_TRUE(module.manager->job_sender.send(job_for(InspectCategory::Complexity, "/p")));
  std::optional<CategoryOutcome> outcome = module.manager->results.recv();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(error_of(*outcome), "inspect category 'complexity' is not active in v0.33");
}

TEST(InspectDispatch, ADeadCodeJobWithoutSnapshotGetsARealReport) {
  TempDir dir;
  // The entry file calls used, while nothing refers to orphan, so exactly one symbol is dead.
  make_tree(dir.path(), {"src/main.ts=import { used } from './lib';\nused();\n",
                         "src/lib.ts=export function used(): void {}\nexport function orphan(): void {}\n"});
  Dispatcher d(2);
  const CategoryOutcome outcome =
      d.round_trip(job_for(InspectCategory::DeadCode, dir.path(), {dir / "src/lib.ts", dir / "src/main.ts"}));
  ASSERT_TRUE(outcome.result) << error_of(outcome);
  const json& report = outcome.result->report;
  // A missing key counts as available; only an explicit false fails.
  EXPECT_NE(report.value("callgraph_available", true), false) << report.dump();
  ASSERT_EQ(report["count"], 1) << report.dump();
  EXPECT_EQ(report["items"][0]["symbol"], "orphan");
  // One row per file, including the one with nothing to report.
  EXPECT_EQ(outcome.result->contributions.size(), 2u);

  // Persisted, it is the category's current report.
  manager::persist_category_result(d.manager, outcome);
  // Must be the directory job_for put into the job, or another, empty cache would be opened.
  auto cache = manager::open_cache(d.manager, dir / ".inspect", dir.path());
  ASSERT_TRUE(cache) << cache.error();
  auto stored = (*cache)->cached_aggregate({std::nullopt, InspectCategory::DeadCode});
  // Two levels: the lookup itself must succeed, and it must have found a report.
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(**stored, report);
}

}  // namespace
}  // namespace qor::inspect::job_dispatcher
