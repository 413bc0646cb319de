/*
 * Decides when the Tier-2 categories refresh on their own. Changes are noted with record_changes,
 * due names a reason without altering any state, and fire records that reason and clears what was
 * pending. A reason that is not fired therefore comes up again at the next call. All times are
 * passed in by the caller, so the schedule never reads a clock itself.
 */
#include "inspect/refresh_schedule.h"

#include <cmath>
#include <cstdlib>
#include <mutex>

#include "inspect/run/category.h"
#include "support/log.h"

namespace qor::inspect {

namespace {

using Duration = Tier2Clock::duration;
using Instant = Tier2Clock::time_point;

// The time since `then`, or nothing when the clock reads earlier than it.
std::optional<Duration> since(Instant now, Instant then) {
  if (now < then) return std::nullopt;
  return now - then;
}

// A time point that is unset, or later than `now`, counts as not reached, whatever the span.
bool at_least(Instant now, const std::optional<Instant>& then, Duration span) {
  if (!then) return false;
  const auto d = since(now, *then);
  return d && *d >= span;
}

}  // namespace

std::string_view reason_name(Tier2Reason reason) {
  switch (reason) {
    case Tier2Reason::Debounce: return "debounce";
    case Tier2Reason::Ceiling: return "ceiling";
    case Tier2Reason::Pull: return "pull";
    case Tier2Reason::ConfigureWarm: return "configure_warm";
    case Tier2Reason::None: break;
  }
  return "none";
}

Tier2Timing Tier2Timing::scaled(double factor) const {
  auto scale = [&](Duration d) {
    // Rounds to whole clock ticks, halves away from zero: 3 ticks at factor 0.5 become 2, and 4
    // ticks at 0.1 become 0.
    return Duration(std::llround(static_cast<double>(d.count()) * factor));
  };
  return {scale(interval), scale(burst_interval), scale(configure_delay), scale(min_gap), scale(ceiling)};
}

Tier2Timing Tier2Timing::from_env() {
  const char* text = std::getenv("QOR_TEST_TIER2_TIME_SCALE");
  if (!text || !*text) return {};
  char* end = nullptr;
  const double factor = std::strtod(text, &end);
  // Text left after the number, such as "0.5x", gives the default timing, as do NaN, infinity,
  // zero, negatives and factors above 1000.
  if (*end != '\0' || !std::isfinite(factor) || factor <= 0 || factor > 1000) return {};
  return Tier2Timing{}.scaled(factor);
}

void Tier2Schedule::reset(Instant now) {
  configured_at = now;
  last_change_at.reset();
  first_change_at.reset();
  // With no last refresh, due measures from configured_at and the configure delay instead of the
  // minimum gap.
  last_refresh_at.reset();
  interval = timing.interval;
  pull_requested = false;
  configure_warm_pending = true;
  last_reason = Tier2Reason::None;
}

void Tier2Schedule::record_changes(Instant now, std::size_t changed_count) {
  if (changed_count == 0) return;
  // The first change of a series starts the ceiling's clock; later ones move only last_change_at.
  if (!first_change_at) {
    first_change_at = now;
    interval = timing.interval;
  }
  last_change_at = now;
  // The interval only grows within a series: small changes after a burst keep the longer wait
  // until a refresh or reset.
  if (changed_count > kBurstFiles && interval < timing.burst_interval) interval = timing.burst_interval;
}

std::optional<Tier2Reason> Tier2Schedule::due(Instant now) const {
  if (!last_refresh_at) {
    if (pull_requested) return Tier2Reason::Pull;
    // Before configure only a pull can fire; after it, not before the configure delay.
    if (!at_least(now, configured_at, timing.configure_delay)) return std::nullopt;
  } else {
    // After a refresh even a pull waits out the minimum gap; before the first one it fires at
    // once.
    if (!at_least(now, last_refresh_at, timing.min_gap)) return std::nullopt;
    if (pull_requested) return Tier2Reason::Pull;
  }
  // Measured from the first change, so steady edits that keep restarting the quiet time cannot put
  // off the refresh forever.
  if (at_least(now, first_change_at, timing.ceiling)) return Tier2Reason::Ceiling;
  if (last_change_at) {
    // A clock reading before the last change counts as no quiet time yet.
    const Duration quiet = since(now, *last_change_at).value_or(Duration::zero());
    if (quiet >= interval) return Tier2Reason::Debounce;
    // A pending change waits for its quiet time here, so the warm refresh does not fire ahead of
    // it.
    return std::nullopt;
  }
  if (configure_warm_pending) return Tier2Reason::ConfigureWarm;
  return std::nullopt;
}

void Tier2Schedule::fire(Instant now, Tier2Reason reason) {
  last_reason = reason;
  note_refresh(now);
}

// Called without fire, this leaves last_reason as it was.
void Tier2Schedule::note_refresh(Instant now) {
  last_refresh_at = now;
  pull_requested = false;
  configure_warm_pending = false;
  last_change_at.reset();
  first_change_at.reset();
  interval = timing.interval;
}

void log_tier2_refresh(Tier2Reason reason, const manager::Tier2ScheduleResult& result) {
  constexpr std::string_view kTarget = "qor::context";
  if (!result.started.empty()) {
    log::info(kTarget, "tier2 refresh scheduled: reason={}, categories={}", reason_name(reason),
              manager::debug_names(manager::category_names(result.started)));
  }
  // A partial start logs both the started categories and a warning for each skipped one.
  for (const auto& skipped : result.skipped) {
    log::warn(kTarget, "tier2 refresh schedule failed for {}: {}", skipped.category, skipped.message);
  }
}

bool tier2_job_in_flight(manager::InspectManager& manager) {
  std::lock_guard lock(manager.in_flight_mutex);
  for (const auto& [key, waiters] : manager.in_flight) {
    // Scope-bound runs do not count, so they never hold back a refresh; one other entry is enough.
    if (!manager::is_scope_bound(key.category)) return true;
  }
  return false;
}

}  // namespace qor::inspect
