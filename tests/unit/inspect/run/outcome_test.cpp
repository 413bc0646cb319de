// Category outcomes and the settle-bench lines, read from the log as it writes them.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "bridge_test_support.h"
#include "inspect/run/outcome.h"

namespace qor::inspect::manager {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::qor::test::LogCapture;
using C = InspectCategory;

// The finished lines without their line feeds.
std::vector<std::string> logged() {
  std::vector<std::string> out = LogCapture::lines();
  for (std::string& line : out) {
    // Only one trailing line feed is removed, so a line feed left inside a message still makes the
    // comparison with the expected line fail.
    if (!line.empty() && line.back() == '\n') line.pop_back();
  }
  return out;
}

// Sets QOR_SETTLE_BENCH_LOG (or removes it) for one test, and puts the old state back.
class BenchVariable {
 public:
  // The old value is copied into a std::string before the change, because setenv and unsetenv may
  // invalidate the pointer getenv returned. nullopt removes the variable while "" sets it to an
  // empty value, two states the tests below tell apart.
  explicit BenchVariable(std::optional<std::string> value) {
    if (const char* old = ::getenv(kName)) old_ = old;
    if (value) {
      ::setenv(kName, value->c_str(), 1);
    } else {
      ::unsetenv(kName);
    }
  }
  // An empty old_ means the variable was not set before, so it is removed again and not left as an
  // empty string.
  ~BenchVariable() {
    if (old_) {
      ::setenv(kName, old_->c_str(), 1);
    } else {
      ::unsetenv(kName);
    }
  }

 private:
  static constexpr const char* kName = "QOR_SETTLE_BENCH_LOG";
  std::optional<std::string> old_;
};

// The same path is repeated `files` times, as the tests only look at how many there are; 0 gives a
// job without files.
Tier2Job job_of(C category, std::uint64_t id, std::size_t files) {
  Tier2Job job;
  job.project_root = "/work/p";
  job.inspect_dir = "/s/opencode/inspect";
  job.key = {std::nullopt, category};
  job.category = category;
  job.job_id = id;
  job.files.assign(files, "/work/p/a.ts");
  return job;
}

// The two files and the single contribution are what the expected lines show as scanned_files=2
// and contributions=1, and the default time as total_ms=1500. Job id 7 and dead_code match the
// `head` text in EndLines, so these have to change together.
CategoryOutcome success(json report, std::chrono::nanoseconds elapsed = 1500ms) {
  CategoryRunOutput out;
  out.files = {"/work/p/a.ts", "/work/p/b.ts"};
  out.contributions.resize(1);
  out.report = std::move(report);
  return completed_category_outcome(job_of(C::DeadCode, 7, 2), std::move(out), elapsed);
}

TEST(CategoryOutcome, CopiesTheJobAndCarriesTheResult) {
  Tier2Job job = job_of(C::Duplicates, 42, 3);
  job.key.scope_label = "src";
  // The text has a line feed on purpose: the outcome must hold it unchanged, since only the bench
  // line joins the parts, as EndLines checks.
  const CategoryOutcome failed = failed_category_outcome(job, "line one\nline two", 3s);
  EXPECT_EQ(failed.project_root, job.project_root);
  EXPECT_EQ(failed.inspect_dir, job.inspect_dir);
  EXPECT_EQ(failed.key, job.key);
  EXPECT_EQ(failed.job_id, 42u);
  EXPECT_EQ(failed.category, C::Duplicates);
  EXPECT_EQ(failed.elapsed, 3s);
  ASSERT_FALSE(failed.result);
  EXPECT_EQ(failed.result.error(), "line one\nline two");  // unflattened
  EXPECT_EQ(job.job_id, 42u);                             // the job stays the caller's

  const CategoryOutcome done = success(json{{"count", 1}});
  ASSERT_TRUE(done.result);
  EXPECT_EQ(done.result->files.size(), 2u);

  EXPECT_EQ(full_rescan_error(job, "disk gone"),
            "duplicates full rescan after entry-point cache miss failed: disk gone");
}

TEST(SettleBench, EndLines) {
  // Shared by all cases, so each outcome below has to be a dead_code job with id 7.
  const std::string head = "[qor] settle bench: tier2_category_end category=dead_code job_id=7 ";
  struct Case {
    const char* what;
    CategoryOutcome outcome;
    std::string line;
  };
  std::vector<Case> cases;
  cases.push_back({"count from the report", success(json{{"count", 5}}),
                   head + "status=success total_ms=1500 scanned_files=2 contributions=1 count=5"});
  // A missing count, a negative one, a fraction, a number given as text and a report that is an
  // array all log count=0; none of them suppresses the line.
  for (const json& report : {json{{"items", 1}}, json{{"count", -3}}, json{{"count", 2.5}}, json{{"count", "4"}},
                             json::array({1})}) {
    cases.push_back({"no usable count", success(report),
                     head + "status=success total_ms=1500 scanned_files=2 contributions=1 count=0"});
  }
  // 1 s + 999,900 us is 1999.9 ms, which must log as 1999: the fraction is cut off, not rounded up
  // to 2000.
  cases.push_back({"whole milliseconds only", success(json{{"count", 1}}, 1s + 999'900us),
                   head + "status=success total_ms=1999 scanned_files=2 contributions=1 count=1"});
  // Each line feed in the error becomes one space, which keeps the entry on a single log line.
  cases.push_back({"error on one line",
                   failed_category_outcome(job_of(C::DeadCode, 7, 0), "first\nsecond\nthird", 20ms),
                   head + "status=failed total_ms=20 error=first second third"});
  // An empty value is enough to turn the lines on.
  BenchVariable on("");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new capture for each case keeps the lines of earlier cases out of the comparison.
    LogCapture capture("info");
    settle_bench_category_end(c.outcome);
    EXPECT_EQ(logged(), (std::vector<std::string>{c.line}));
  }
}

TEST(SettleBench, StartAndSnapshotLines) {
  // "0" does not switch the lines off: being set is what counts, not the value.
  BenchVariable on("0");
  LogCapture capture("info");
  settle_bench_category_start(job_of(C::UnusedExports, 3, 12));
  settle_bench_snapshot_start(12);
  // The numbers appear in the line in this order: files, built files, exported symbols, outbound
  // calls, entry points. 1,234,567 us is 1234.567 ms and logs as ms=1234.
  settle_bench_snapshot_end({12, 10, 40, 90, 2}, 1234567us);
  // A negative duration logs as ms=0, not as a negative number.
  settle_bench_snapshot_end({0, 0, 0, 0, 0}, -5ms);
  // The request's tag only: a thread tag would stay on this thread for the tests after this one.
  const log_ctx::Tag before = log_ctx::current_session();
  log_ctx::set_request_session(std::string("ses_abc"));
  settle_bench_snapshot_start(1);
  // Put back before the comparison, so that a failing expectation cannot leave the tag set for
  // later tests.
  log_ctx::set_request_session(before);
  EXPECT_EQ(logged(),
            (std::vector<std::string>{
                "[qor] settle bench: tier2_category_start category=unused_exports job_id=3 files=12",
                "[qor] settle bench: tier2_callgraph_snapshot_start files=12",
                "[qor] settle bench: tier2_callgraph_snapshot_end files=12 built_files=10 exported_symbols=40 "
                "outbound_calls=90 entry_points=2 ms=1234",
                "[qor] settle bench: tier2_callgraph_snapshot_end files=0 built_files=0 exported_symbols=0 "
                "outbound_calls=0 entry_points=0 ms=0",
                "[qor] [ses_abc] settle bench: tier2_callgraph_snapshot_start files=1",
            }));
}

TEST(SettleBench, SilentWithoutTheVariableOrBelowInfo) {
  struct Case {
    const char* what;
    std::optional<std::string> variable;
    const char* filter;
    bool written;
  };
  // Two conditions have to hold together: the variable exists, and info is enabled for this
  // target. The last case opens info for the manager's target alone while the rest stays at warn.
  const std::vector<Case> cases = {
      {"unset", std::nullopt, "info", false},
      {"empty", "", "info", true},
      {"level warn", "1", "warn", false},
      {"only this target at info", "1", "warn,qor::inspect::manager=info", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BenchVariable variable(c.variable);
    LogCapture capture(c.filter);
    settle_bench_category_start(job_of(C::DeadCode, 1, 0));
    settle_bench_category_end(success(json{{"count", 1}}));
    // One start and one end line make 2; anything but 0 or 2 means that the two functions decide
    // differently.
    EXPECT_EQ(LogCapture::lines().size(), c.written ? 2u : 0u);
  }
  // Looked up for every line: clearing it takes effect at once.
  BenchVariable on("");
  // The variable is removed directly while `on` is still alive, so job 1 is logged and job 2 is
  // not. The destructor of `on` still restores the earlier state.
  LogCapture capture("info");
  settle_bench_category_start(job_of(C::DeadCode, 1, 0));
  ::unsetenv("QOR_SETTLE_BENCH_LOG");
  settle_bench_category_start(job_of(C::DeadCode, 2, 0));
  EXPECT_EQ(LogCapture::lines().size(), 1u);
}

}  // namespace
}  // namespace qor::inspect::manager
