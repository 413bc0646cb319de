// The Tier-2 refresh rules over a clock the test moves: configure warm, debounce, the burst
// interval, the five-minute gap, the ceiling, pulls, and what a job in flight or a command's own
// refresh does to the schedule.
#include "inspect/refresh_schedule.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace qor::inspect {
namespace {

using std::chrono::seconds;

// One tick of the idle loop at `at` seconds: `changed` files changed, whether a job was in flight.
struct Tick {
  int at;
  std::size_t changed = 0;
  bool in_flight = false;
  bool pull = false;  // a command asked for fresh results just before this tick
};

struct Fired {
  int at;
  Tier2Reason reason;
  friend bool operator==(const Fired&, const Fired&) = default;
};

void PrintTo(const Fired& f, std::ostream* os) { *os << f.at << "s:" << reason_name(f.reason); }

struct ScheduleCase {
  const char* name;
  bool configure;  // configure ran at 0 s
  std::vector<Tick> ticks;
  std::vector<Fired> fired;
};

// The tick's scheduling as the module runs it: record, then decide unless a job is in flight.
std::vector<Fired> replay(const ScheduleCase& c) {
  const Tier2Clock::time_point origin{seconds(1000)};
  Tier2Schedule s;
  if (c.configure) s.reset(origin);
  std::vector<Fired> out;
  for (const Tick& t : c.ticks) {
    const auto now = origin + seconds(t.at);
    if (t.pull) s.pull_requested = true;
    s.record_changes(now, t.changed);
    if (t.in_flight) continue;
    if (auto reason = s.due(now)) {
      s.fire(now, *reason);
      out.push_back({t.at, *reason});
    }
  }
  return out;
}

// A tick every `step` seconds from `from` to `to`, each with `changed` files.
std::vector<Tick> every(int from, int to, int step, std::size_t changed = 0) {
  std::vector<Tick> out;
  for (int t = from; t <= to; t += step) out.push_back({t, changed});
  return out;
}

std::vector<Tick> join(std::vector<Tick> a, const std::vector<Tick>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class Tier2ScheduleRules : public ::testing::TestWithParam<ScheduleCase> {};

TEST_P(Tier2ScheduleRules, FiresAtTheExpectedTicks) {
  EXPECT_EQ(replay(GetParam()), GetParam().fired);
}

using R = Tier2Reason;
INSTANTIATE_TEST_SUITE_P(
    Cases, Tier2ScheduleRules,
    ::testing::Values(
        // Warm refresh at the first tick 90 s after configure, and none after it while nothing changes.
        ScheduleCase{"configure_warm", true, every(0, 1200, 10), {{90, R::ConfigureWarm}}},
        // A single change 200 s after a refresh waits for the five-minute gap, then debounces.
        ScheduleCase{"change_after_refresh", true, join(join(every(0, 190, 10), {{200, 1}}), every(210, 400, 10)),
                     {{90, R::ConfigureWarm}, {390, R::Debounce}}},
        // A change at 10 s beats the warm refresh: at 90 s the change is the reason once quiet 45 s.
        ScheduleCase{"change_before_warm", true, join({{10, 1}}, every(20, 100, 10)), {{90, R::Debounce}}},
        // 201 files in one tick: the quiet period becomes 120 s.
        ScheduleCase{"burst_201", true, join({{90}, {400, 201}}, every(410, 600, 10)),
                     {{90, R::ConfigureWarm}, {520, R::Debounce}}},
        // 200 files leave it at 45 s.
        ScheduleCase{"burst_200", true, join({{90}, {400, 200}}, every(410, 600, 10)),
                     {{90, R::ConfigureWarm}, {450, R::Debounce}}},
        // A change every 30 s: never quiet, so the ceiling fires 600 s after the first pending change,
        // and again 600 s after the first change that followed.
        ScheduleCase{"steady_stream", true, every(100, 1400, 30, 1),
                     {{700, R::Ceiling}, {1330, R::Ceiling}}},
        // A pull before any refresh ignores the configure delay.
        ScheduleCase{"pull_before_first", true, {{5, 0, false, true}, {10}}, {{5, R::Pull}}},
        // Without configure nothing but a pull fires.
        ScheduleCase{"no_configure", false, join(every(0, 1000, 100, 1), {{1100, 0, false, true}}),
                     {{1100, R::Pull}}},
        // A pull after a refresh still waits for the gap.
        ScheduleCase{"pull_after_refresh", true, {{90}, {100, 0, false, true}, {380}, {390}},
                     {{90, R::ConfigureWarm}, {390, R::Pull}}},
        // While a job is in flight nothing fires, but changes are recorded: the ceiling counts from
        // the first change seen during the run.
        ScheduleCase{"in_flight", true,
                     join(join({{90}}, {{100, 1, true}, {200, 1, true}, {400, 0, true}}), {{420}, {700}}),
                     {{90, R::ConfigureWarm}, {420, R::Debounce}}}),
    [](const ::testing::TestParamInfo<ScheduleCase>& info) { return std::string(info.param.name); });

TEST(Tier2Schedule, InFlightChangesKeepTheirFirstInstantForTheCeiling) {
  const Tier2Clock::time_point t0{seconds(50)};
  Tier2Schedule s;
  s.reset(t0);
  s.fire(t0 + seconds(90), R::ConfigureWarm);
  s.record_changes(t0 + seconds(100), 3);
  s.record_changes(t0 + seconds(680), 3);
  // Quiet for only 20 s, but the first change waited 600 s.
  EXPECT_EQ(s.due(t0 + seconds(700)), R::Ceiling);
}

TEST(Tier2Schedule, AClockBeforeARecordedInstantIsNotDue) {
  const Tier2Clock::time_point t0{seconds(500)};
  Tier2Schedule s;
  s.reset(t0);
  EXPECT_EQ(s.due(t0 - seconds(100)), std::nullopt);  // before configure
  s.fire(t0 + seconds(90), R::ConfigureWarm);
  s.record_changes(t0 + seconds(1000), 1);
  EXPECT_EQ(s.due(t0 + seconds(80)), std::nullopt);    // before the last refresh
  // Quiet time that cannot be computed counts as none: the change waits.
  s.last_refresh_at = t0 - seconds(1000);
  EXPECT_EQ(s.due(t0 + seconds(500)), std::nullopt);
}

TEST(Tier2Schedule, ResetAndCommandRefreshClearWhatTheySay) {
  const Tier2Clock::time_point t0{seconds(10)};
  Tier2Schedule s;
  s.record_changes(t0, 500);
  s.pull_requested = true;
  s.fire(t0, R::Pull);
  EXPECT_EQ(s.last_reason, R::Pull);
  s.record_changes(t0 + seconds(1), 500);
  ASSERT_EQ(s.interval, seconds(120));

  s.note_refresh(t0 + seconds(2));
  EXPECT_EQ(s.last_reason, R::Pull);  // a command's refresh keeps the last reason
  EXPECT_EQ(s.interval, seconds(45));
  EXPECT_FALSE(s.last_change_at || s.first_change_at);
  EXPECT_EQ(s.last_refresh_at, t0 + seconds(2));

  s.record_changes(t0 + seconds(3), 1);
  s.reset(t0 + seconds(4));
  EXPECT_EQ(s.configured_at, t0 + seconds(4));
  EXPECT_FALSE(s.last_change_at || s.first_change_at || s.last_refresh_at || s.pull_requested);
  EXPECT_TRUE(s.configure_warm_pending);
  EXPECT_EQ(s.last_reason, R::None);
}

TEST(Tier2Timing, TheTestScaleShrinksEveryDurationAndIgnoresNonsense) {
  struct Case {
    const char* value;
    std::chrono::milliseconds interval, ceiling;
  };
  const Case cases[] = {
      {"0.01", std::chrono::milliseconds(450), std::chrono::milliseconds(6000)},
      {"1", seconds(45), seconds(600)},
      {"", seconds(45), seconds(600)},
      {"0", seconds(45), seconds(600)},
      {"-1", seconds(45), seconds(600)},
      {"0.5x", seconds(45), seconds(600)},
      {"nan", seconds(45), seconds(600)},
  };
  for (const Case& c : cases) {
    ::setenv("QOR_TEST_TIER2_TIME_SCALE", c.value, 1);
    const Tier2Timing t = Tier2Timing::from_env();
    EXPECT_EQ(t.interval, c.interval) << c.value;
    EXPECT_EQ(t.ceiling, c.ceiling) << c.value;
  }
  ::unsetenv("QOR_TEST_TIER2_TIME_SCALE");
  const Tier2Timing scaled = Tier2Timing{}.scaled(0.01);
  EXPECT_EQ(scaled.configure_delay, std::chrono::milliseconds(900));
  EXPECT_EQ(scaled.min_gap, seconds(3));
  EXPECT_EQ(scaled.burst_interval, std::chrono::milliseconds(1200));
}

TEST(Tier2InFlight, OnlyProjectWideCategoriesCount) {
  using manager::AggregateKey;
  using manager::InspectCategory;
  manager::InspectManager m;
  EXPECT_FALSE(tier2_job_in_flight(m));
  m.in_flight[AggregateKey{"project", InspectCategory::Todos}];
  m.in_flight[AggregateKey{"src", InspectCategory::Metrics}];
  EXPECT_FALSE(tier2_job_in_flight(m));
  m.in_flight[AggregateKey{std::nullopt, InspectCategory::Duplicates}];
  EXPECT_TRUE(tier2_job_in_flight(m));
}

}  // namespace
}  // namespace qor::inspect
