// The inspection module in the idle tick of a real context, with a clock the test moves and a
// stand-in for the background run: when a refresh is sent and when it is not, the log lines, the
// counters refreshed from the cache after a run finished, and their staleness.
#include "inspect/module.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "bridge_test_support.h"
#include "context/context.h"
#include "inspect/cache/cache.h"
#include "lsp/module.h"
#include "storage/layout.h"
#include "storage_test_support.h"
#include "temp_dir.h"

namespace qor::inspect {
namespace {

namespace fs = std::filesystem;
using manager::AggregateKey;
using manager::InspectCategory;
using std::chrono::seconds;
using test::LogCapture;

const std::string kScheduledAll =
    "[qor] tier2 refresh scheduled: reason={}, categories=[\"dead_code\", \"unused_exports\", \"duplicates\"]\n";

std::string scheduled_line(std::string_view reason) {
  std::string out = kScheduledAll;
  out.replace(out.find("{}"), 2, reason);
  return out;
}

// Background runs that wait until the test lets them end. Shared with the runs themselves: the
// pool lives on in the detached dispatcher after the context is gone.
struct HeldRuns : std::enable_shared_from_this<HeldRuns> {
  std::mutex mu;
  std::condition_variable cv;
  bool hold = true;
  int runs = 0;

  manager::Tier2Run run() {
    return [self = shared_from_this()](manager::InspectManager&, manager::Tier2Job job, worker_pool::WorkerPool&) {
      std::unique_lock lk(self->mu);
      self->cv.wait(lk, [&] { return !self->hold; });
      ++self->runs;
      manager::CategoryRunOutput out;
      out.report = {{"count", 1}};
      return manager::completed_category_outcome(job, std::move(out), std::chrono::nanoseconds(0));
    };
  }
  void release() {
    {
      std::lock_guard lk(mu);
      hold = false;
    }
    cv.notify_all();
  }
  void hold_again() {
    std::lock_guard lk(mu);
    hold = true;
  }
};

// A stand-in for the Tier-2 check that holds until the test lets it go and tells where it ran.
struct HeldChecks : std::enable_shared_from_this<HeldChecks> {
  std::mutex mu;
  std::condition_variable cv;
  bool hold = true;
  int entered = 0;
  std::thread::id thread;
  Tier2Results results;

  Tier2Reader reader() {
    return [self = shared_from_this()](manager::InspectManager&, const manager::InspectContext&,
                                       const manager::InspectScope&) {
      std::unique_lock lk(self->mu);
      ++self->entered;
      self->thread = std::this_thread::get_id();
      self->cv.notify_all();
      self->cv.wait(lk, [&] { return !self->hold; });
      return self->results;
    };
  }
  void wait_entered(int n) {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return entered >= n; });
  }
  void set_hold(bool on) {
    {
      std::lock_guard lk(mu);
      hold = on;
    }
    cv.notify_all();
  }
};

class InspectModule : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_ / "project";
    fs::create_directories(root_);
    ctx_.config.project_root = root_;
    ctx_.config.storage_dir = dir_ / "storage";
    ctx_.project.root = root_;
    ctx_.project.harness = config::Harness::OpenCode;
    module().clock = [this] { return now_; };
    module().tier2_run = runs_.run();
    module().reset_tier2_schedule();  // configure at t = 0
  }
  void TearDown() override {
    if (checks_) checks_->set_hold(false);
    runs_.release();
    // The pool finishes its queued jobs before the context goes.
  }
  Module& module() { return ctx_.module<Module>(); }
  // Stands in for the Tier-2 check with one that holds until the test lets it go; inspect answers
  // without waiting for it.
  HeldChecks& hold_checks(Tier2Results results) {
    checks_ = std::make_shared<HeldChecks>();
    checks_->results = std::move(results);
    module().tier2_reader = checks_->reader();
    module().answer_wait = std::chrono::milliseconds(0);
    return *checks_;
  }
  fs::path inspect_dir() { return storage::harness_dir(dir_ / "storage", config::Harness::OpenCode) / "inspect"; }

  // One pass of the refresh decision at `at` seconds after configure with `changed` files.
  void settle_at(int at, std::size_t changed = 0) {
    now_ = origin_ + seconds(at);
    module::Env env = ctx_.env();
    module::TickReport report;
    report.files_changed_count = changed;
    module().settle(env, report);
  }
  bool sent() {
    std::lock_guard lk(module().manager->in_flight_mutex);
    return !module().manager->in_flight.empty();
  }
  // The idle tick's collect step alone; true when it asked for the status to be published.
  bool collect() {
    module::Env env = ctx_.env();
    module::TickReport report;
    module().collect(env, report);
    return report.status_changed;
  }
  void store(InspectCategory c, nlohmann::json report) {
    auto cache = manager::open_cache(*module().manager, inspect_dir(), root_);
    ASSERT_TRUE(cache) << cache.error();
    ASSERT_TRUE((*cache)->store_aggregate({std::nullopt, c}, "h", report));
  }

  // The module's answer to an inspect request for the whole project.
  nlohmann::json ask(bool changes_watched = false) {
    auto job = Module::project_context(ctx_.env());
    EXPECT_TRUE(job);
    const manager::InspectScope scope = manager::InspectScope::whole_project(job->project_root);
    InspectRequest request{std::move(*job), scope, false, {}, 20, false, changes_watched};
    return module().answer(request, *ctx_.module<lsp::Module>().manager);
  }

  LogCapture log_{"info"};
  test::TempDir dir_;
  fs::path root_;
  std::shared_ptr<HeldRuns> held_ = std::make_shared<HeldRuns>();
  HeldRuns& runs_ = *held_;
  std::shared_ptr<HeldChecks> checks_;
  const Tier2Clock::time_point origin_{seconds(100000)};
  Tier2Clock::time_point now_ = origin_;
  context::AppContext ctx_;
};

TEST_F(InspectModule, ConfigureWarmIsSentNinetySecondsAfterConfigureAndLogged) {
  settle_at(89);
  EXPECT_FALSE(sent());
  settle_at(90);
  EXPECT_TRUE(sent());
  EXPECT_EQ(module().tier2_schedule.last_reason, Tier2Reason::ConfigureWarm);
  EXPECT_EQ(LogCapture::lines(), std::vector<std::string>{scheduled_line("configure_warm")});
}

TEST_F(InspectModule, AJobInFlightHoldsTheRefreshButChangesAreRecorded) {
  settle_at(90);
  ASSERT_TRUE(sent());
  LogCapture::clear();
  settle_at(500, 3);
  settle_at(600);  // quiet long enough, but the warm refresh still runs
  EXPECT_EQ(module().tier2_schedule.last_reason, Tier2Reason::ConfigureWarm);
  EXPECT_EQ(module().tier2_schedule.first_change_at, origin_ + seconds(500));
  EXPECT_TRUE(LogCapture::lines().empty());
  runs_.release();
  for (int i = 0; i < 30000 && module().manager->finished.load() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_FALSE(sent());
  runs_.hold_again();
  settle_at(610);
  EXPECT_TRUE(sent());
  EXPECT_EQ(LogCapture::lines(), std::vector<std::string>{scheduled_line("debounce")});
}

TEST_F(InspectModule, NothingIsSentOrLoggedWhereTheProjectMustNotBeInspected) {
  struct Case {
    const char* name;
    std::function<void(context::AppContext&)> set;
    bool schedule_advances;  // the refresh still counts as done
  };
  const Case cases[] = {
      {"home_root", [](context::AppContext& c) { c.project.degraded_reasons = {"home_root"}; }, true},
      {"inspect_off", [](context::AppContext& c) { c.config.inspect.enabled = false; }, true},
      {"no_harness", [](context::AppContext& c) { c.project.harness.reset(); }, true},
      {"worktree", [](context::AppContext& c) { c.project.worktree_bridge = true; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    now_ = origin_;
    module().reset_tier2_schedule();
    context::AppContext& ctx = ctx_;
    const auto saved_config = ctx.config;
    const auto saved_project = ctx.project;
    c.set(ctx);
    LogCapture::clear();
    settle_at(90, 2);
    settle_at(1000);
    EXPECT_FALSE(sent());
    EXPECT_TRUE(LogCapture::lines().empty());
    EXPECT_EQ(module().tier2_schedule.last_refresh_at.has_value(), c.schedule_advances);
    ctx.config = saved_config;
    ctx.project = saved_project;
  }
}

TEST_F(InspectModule, ChangedFilesAndIgnoreRuleChangesReachTheSchedule) {
  module::Env env = ctx_.env();
  module::TickReport report;
  report.files_changed_count = 201;
  now_ = origin_ + seconds(10);
  module().settle(env, report);
  EXPECT_EQ(module().tier2_schedule.interval, seconds(120));

  // An ignore-rule change alone counts as one changed file.
  module().reset_tier2_schedule();
  module().ignore_rules_changed(env);
  module::TickReport quiet;
  module().settle(env, quiet);
  EXPECT_EQ(module().tier2_schedule.last_change_at, now_);
  module().reset_tier2_schedule();
  module().settle(env, quiet);
  EXPECT_FALSE(module().tier2_schedule.last_change_at);
}

// Checking the stored Tier-2 reports lists the project and reads its files: that runs on the pool,
// and the answer never waits for it beyond its short wait (none here). A later answer shows the
// verdict of a check that ended since, as not confirmed, while its own check runs.
TEST_F(InspectModule, TheTier2CheckRunsOnThePoolAndItsVerdictIsShownUnconfirmedLater) {
  const std::vector<std::string> tier2 = {"dead_code", "unused_exports", "duplicates"};
  HeldChecks& checks = hold_checks({manager::ReadyResult{{{"count", 3}}}, manager::ReadyResult{{{"count", 4}}},
                                    manager::CachedResult{false, nlohmann::json{{"count", 5}}}});

  const nlohmann::json first = ask();  // answered while the check is held
  checks.wait_entered(1);
  EXPECT_NE(checks.thread, std::this_thread::get_id());
  EXPECT_EQ(first["summary"]["dead_code"], nlohmann::json({{"status", "pending"}}));
  for (const std::string& c : tier2)
    EXPECT_NE(std::find(first["scanner_state"]["pending_categories"].begin(),
                        first["scanner_state"]["pending_categories"].end(), c),
              first["scanner_state"]["pending_categories"].end())
        << c;
  EXPECT_FALSE(module().tier2_schedule.pull_requested);  // nothing was judged yet

  // The idle tick takes the verdict once the check ends: duplicates is behind, so a pull is due.
  checks.set_hold(false);
  for (int i = 0; i < 30000 && !module().tier2_schedule.pull_requested; ++i) {
    collect();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(module().tier2_schedule.pull_requested);

  module().tier2_schedule.pull_requested = false;
  checks.set_hold(true);
  const nlohmann::json second = ask();  // a new check is held: the last verdict stands, unconfirmed
  checks.wait_entered(2);
  EXPECT_EQ(second["summary"]["dead_code"]["count"], 3);
  EXPECT_EQ(second["summary"]["dead_code"]["stale"], true);
  EXPECT_EQ(second["summary"]["duplicates"]["count"], 5);
  // metrics and todos may be stale too: their runs were not waited for either.
  std::vector<std::string> stale;
  for (const auto& c : second["scanner_state"]["stale_categories"])
    if (std::find(tier2.begin(), tier2.end(), c) != tier2.end()) stale.push_back(c);
  EXPECT_EQ(stale, tier2);
  EXPECT_FALSE(module().tier2_schedule.pull_requested);
}

// On a large project no call's own check ends inside the short wait. A check that ended since
// still speaks for the files while the watcher reported no change and no run finished after it
// began; anything that could have moved the files or the stored reports leaves it unconfirmed.
struct ConfirmCase {
  const char* name;
  bool watched;
  void (*between)(Module&, module::Env&);
  bool confirmed;
};

class EarlierCheck : public InspectModule, public ::testing::WithParamInterface<ConfirmCase> {};

TEST_P(EarlierCheck, StandsAsCurrentOnlyWhileNothingMovedSinceItBegan) {
  const ConfirmCase& c = GetParam();
  HeldChecks& checks = hold_checks(
      {manager::ReadyResult{{{"count", 3}}}, manager::ReadyResult{{{"count", 4}}}, manager::ReadyResult{{{"count", 5}}}});

  (void)ask(c.watched);  // its check is held past the answer
  checks.set_hold(false);
  // The idle tick takes the check back once it ended (the metrics and to-do runs end there too).
  for (int i = 0; i < 30000 && module().tier2_check_running(); ++i) {
    collect();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_FALSE(module().tier2_check_running());

  checks.set_hold(true);
  module::Env env = ctx_.env();
  c.between(module(), env);
  const nlohmann::json second = ask(c.watched);  // its own check is held: the earlier one answers
  checks.wait_entered(2);
  const nlohmann::json& dead = second["summary"]["dead_code"];
  EXPECT_EQ(dead["count"], 3) << dead;
  EXPECT_EQ(dead.value("stale", false), !c.confirmed) << dead;
  const auto& stale = second["scanner_state"]["stale_categories"];
  EXPECT_EQ(std::find(stale.begin(), stale.end(), "unused_exports") != stale.end(), !c.confirmed) << second;
  EXPECT_FALSE(module().tier2_schedule.pull_requested);
}

const std::set<fs::path> kOneChange = {"/project/src/a.ts"};
const std::vector<fs::path> kOneChangeList = {"/project/src/a.ts"};

INSTANTIATE_TEST_SUITE_P(
    InspectModule, EarlierCheck,
    ::testing::Values(
        ConfirmCase{"nothing_since", true, [](Module&, module::Env&) {}, true},
        ConfirmCase{"no_watcher", false, [](Module&, module::Env&) {}, false},
        ConfirmCase{"a_file_changed", true,
                    [](Module& m, module::Env& env) { m.files_changed(env, {kOneChange, kOneChangeList}); }, false},
        ConfirmCase{"ignore_rules_changed", true, [](Module& m, module::Env& env) { m.ignore_rules_changed(env); },
                    false},
        ConfirmCase{"a_run_finished", true, [](Module& m, module::Env&) { m.manager->finished.fetch_add(1); }, false},
        ConfirmCase{"configured_again", true,
                    [](Module& m, module::Env& env) {
                      nlohmann::json answer;
                      m.configure(env, {env.config, true, false, answer});
                    },
                    false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Tier2RefreshLog, TheTwoLinesByteForByte) {
  LogCapture log{"info"};
  manager::Tier2ScheduleResult r;
  r.started = {InspectCategory::UnusedExports};
  r.skipped = {{"inspect in-flight map lock poisoned", InspectCategory::DeadCode}};
  log_tier2_refresh(Tier2Reason::Ceiling, r);
  EXPECT_EQ(LogCapture::lines(),
            (std::vector<std::string>{"[qor] tier2 refresh scheduled: reason=ceiling, categories=[\"unused_exports\"]\n",
                                      "[qor] tier2 refresh schedule failed for dead_code: inspect in-flight map lock "
                                      "poisoned\n"}));
  LogCapture::clear();
  log_tier2_refresh(Tier2Reason::Pull, manager::Tier2ScheduleResult{});
  EXPECT_TRUE(LogCapture::lines().empty());
}

TEST_F(InspectModule, CountersFollowTheCacheOnlyWhenARunFinished) {
  store(InspectCategory::DeadCode, {{"count", 4}});
  store(InspectCategory::UnusedExports, {{"count", 0}});
  store(InspectCategory::Duplicates, {{"count", 2}});
  EXPECT_FALSE(collect());  // nothing finished: nothing read, nothing published
  EXPECT_FALSE(module().counters.dead_code);

  module().manager->finished += 1;
  EXPECT_TRUE(collect());
  EXPECT_EQ(module().counters.dead_code, 4u);
  EXPECT_EQ(module().counters.unused_exports, 0u);
  EXPECT_EQ(module().counters.duplicates, 2u);
  EXPECT_FALSE(module().counters.tier2_stale);
  EXPECT_FALSE(collect());  // the same counter again

  // A report without a count keeps the last one; a run still in flight marks them stale.
  store(InspectCategory::DeadCode, {{"items", nlohmann::json::array()}});
  store(InspectCategory::Duplicates, {{"count", 0}});
  module().manager->in_flight[AggregateKey{std::nullopt, InspectCategory::UnusedExports}];
  module().manager->finished += 1;
  EXPECT_TRUE(collect());
  EXPECT_EQ(module().counters.dead_code, 4u);
  EXPECT_EQ(module().counters.duplicates, 0u);
  EXPECT_TRUE(module().counters.tier2_stale);
}

TEST_F(InspectModule, APersistedOutcomeRefreshesTheCountersOnce) {
  store(InspectCategory::DeadCode, {{"count", 5}});
  store(InspectCategory::UnusedExports, {{"count", 6}});
  store(InspectCategory::Duplicates, {{"count", 7}});
  module().pool();  // starts the dispatcher
  manager::InspectContext context{root_, inspect_dir(), nullptr};
  ASSERT_TRUE(module().manager->job_sender.send(
      manager::make_job(context, AggregateKey{"project", InspectCategory::Metrics}, module().manager->next_job_id())));
  // The outcome comes back on its own time; the first tick that persists it publishes.
  bool published = false;
  for (int i = 0; i < 30000 && !published; ++i) {
    published = collect();
    if (!published) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(published);
  EXPECT_EQ(module().manager->finished.load(), 0u);  // no background run moved the counter
  EXPECT_EQ(module().counters.dead_code, 5u);
  EXPECT_EQ(module().counters.unused_exports, 6u);
  EXPECT_EQ(module().counters.duplicates, 7u);
  EXPECT_FALSE(collect());
}

TEST_F(InspectModule, ACacheThatCannotOpenKeepsTheCountsButNotTheStaleness) {
  module().counters = {7, 8, 9, std::nullopt, true};
  fs::create_directories(inspect_dir().parent_path());
  test::write_file(inspect_dir(), "a file where the directory belongs");
  module().manager->finished += 1;
  EXPECT_TRUE(collect());
  EXPECT_EQ(module().counters.dead_code, 7u);
  EXPECT_EQ(module().counters.unused_exports, 8u);
  EXPECT_EQ(module().counters.duplicates, 9u);
  EXPECT_FALSE(module().counters.tier2_stale);

  // Without a project root nothing is read and nothing published.
  ctx_.config.project_root.reset();
  module().manager->finished += 1;
  module().counters.tier2_stale = true;
  EXPECT_FALSE(collect());
  EXPECT_TRUE(module().counters.tier2_stale);
}

TEST_F(InspectModule, ChangedFilesMarkKnownCountsStaleOnce) {
  module::Env env = ctx_.env();
  const std::set<fs::path> paths{root_ / "a.ts"};
  const std::vector<fs::path> list(paths.begin(), paths.end());
  const module::FileChanges changes{paths, list};
  module().counters.dead_code = module().counters.unused_exports = 1;
  EXPECT_FALSE(module().files_changed(env, changes));  // a count still unknown
  EXPECT_FALSE(module().counters.tier2_stale);
  module().counters.duplicates = 1;
  EXPECT_TRUE(module().files_changed(env, changes));
  EXPECT_TRUE(module().counters.tier2_stale);
  EXPECT_FALSE(module().files_changed(env, changes));  // already stale: the status did not change
}

TEST_F(InspectModule, OneIdleTickPublishesOnceAfterARunFinished) {
  store(InspectCategory::DeadCode, {{"count", 1}});
  module::Env env = ctx_.env();
  EXPECT_FALSE(ctx_.modules.tick(env));
  module().manager->finished += 1;
  EXPECT_TRUE(ctx_.modules.tick(env));
  EXPECT_FALSE(ctx_.modules.tick(env));
}

}  // namespace
}  // namespace qor::inspect
