// When the bridge refreshes the Tier-2 inspections (dead_code, unused_exports, duplicates) on its
// own: once the project has been quiet for a while after file changes (debounce), when changes
// have been pending too long (ceiling), when a command asked for fresh results (pull), and once
// shortly after configure (configure warm). Never more than one refresh per five minutes.
//
// This file only decides; the inspection module (module.h) records the changes of each idle tick,
// asks `due` and hands the categories to the scheduler (manager/schedule.h). Time comes from the
// caller, so tests drive the rules with a clock of their own.
//
// Main thread only, except tier2_job_in_flight, which locks the manager's in-flight map.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "inspect/run/manager.h"
#include "inspect/run/schedule.h"

namespace qor::inspect {

using Tier2Clock = std::chrono::steady_clock;

// Why a refresh was scheduled; the inspect report shows the last one.
enum class Tier2Reason : std::uint8_t { Debounce = 0, Ceiling = 1, Pull = 2, ConfigureWarm = 3, None = 4 };

// "debounce", "ceiling", "pull", "configure_warm"; "none" before the first refresh.
std::string_view reason_name(Tier2Reason reason);

// The schedule's durations. QOR_TEST_TIER2_TIME_SCALE (a positive number, e.g. "0.01") multiplies
// all of them, so end-to-end tests see minutes pass in seconds; anything else leaves them as they
// are.
struct Tier2Timing {
  Tier2Clock::duration interval = std::chrono::seconds(45);         // quiet period after the last change
  Tier2Clock::duration burst_interval = std::chrono::seconds(120);  // after a tick of more than 200 files
  Tier2Clock::duration configure_delay = std::chrono::seconds(90);  // first refresh after configure
  Tier2Clock::duration min_gap = std::chrono::seconds(300);         // between two refreshes
  Tier2Clock::duration ceiling = std::chrono::seconds(600);         // longest a change waits

  static Tier2Timing from_env();
  Tier2Timing scaled(double factor) const;
};

// More changed files than this in one tick lengthen the quiet period to `burst_interval`.
inline constexpr std::size_t kBurstFiles = 200;

struct Tier2Schedule {
  Tier2Timing timing;

  Tier2Clock::duration interval = timing.interval;
  std::optional<Tier2Clock::time_point> configured_at{};
  std::optional<Tier2Clock::time_point> last_change_at{};
  std::optional<Tier2Clock::time_point> first_change_at{};  // first change since the last refresh
  std::optional<Tier2Clock::time_point> last_refresh_at{};
  bool pull_requested = false;          // a command wants fresh Tier-2 results
  bool configure_warm_pending = false;  // the one refresh after configure is still due
  Tier2Reason last_reason = Tier2Reason::None;

  // Configure: the warm refresh becomes due, everything else is forgotten.
  void reset(Tier2Clock::time_point now);
  // One tick's changed files (nothing for 0). Recorded even while no refresh may start.
  void record_changes(Tier2Clock::time_point now, std::size_t changed_count);
  // Why a refresh is due now, or nothing. A clock reading before a recorded instant counts as not
  // yet due.
  std::optional<Tier2Reason> due(Tier2Clock::time_point now) const;
  // A refresh fired for `reason`: pending changes and requests are consumed.
  void fire(Tier2Clock::time_point now, Tier2Reason reason);
  // A command queued a refresh itself (the last reason stays).
  void note_refresh(Tier2Clock::time_point now);
};

// What a scheduled refresh logs: "tier2 refresh scheduled: reason=…, categories=[…]" at info when
// anything started, one "tier2 refresh schedule failed for …: …" warning per refused category.
void log_tier2_refresh(Tier2Reason reason, const manager::Tier2ScheduleResult& result);

// Whether a Tier-2 run (any project-wide category) is queued or running.
bool tier2_job_in_flight(manager::InspectManager& manager);

}  // namespace qor::inspect
