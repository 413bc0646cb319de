#include "inspect/run/sync_run.h"

#include <chrono>
#include <optional>
#include <utility>

#include "inspect/cache/cache.h"
#include "inspect/run/outcome.h"
#include "inspect/cache/persist.h"
#include "inspect/run/scoping.h"

namespace qor::inspect::manager {

namespace {

using Clock = std::chrono::steady_clock;

// How often the wait looks at the caller's own channel while no outcome arrives: a background
// Tier-2 run sends its waiters their result from a worker, not through the results channel.
constexpr std::chrono::milliseconds kOwnChannelCheck{5};

enum class Waited { Result, Fallback };

// Waits for the caller's result until `deadline`, persisting every outcome that arrives meanwhile.
Waited wait_for_result(InspectManager& manager, Receiver<CategoryResult>& own, Clock::time_point deadline,
                       std::optional<CategoryResult>& result) {
  while (true) {
    switch (own.try_recv(result)) {
      case RecvStatus::Value:
        return Waited::Result;
      case RecvStatus::Closed:
        return Waited::Fallback;
      case RecvStatus::Timeout:
        break;
    }
    const Clock::time_point now = Clock::now();
    if (now >= deadline) return Waited::Fallback;
    std::optional<CategoryOutcome> outcome;
    switch (manager.results.recv_until(std::min(deadline, now + kOwnChannelCheck), outcome)) {
      case RecvStatus::Value:
        // Maybe this caller's: its result is then waiting in `own`.
        persist_category_result(manager, std::move(*outcome));
        break;
      case RecvStatus::Closed:
        return Waited::Fallback;
      case RecvStatus::Timeout:
        break;
    }
  }
}

}  // namespace

StartedRun start_category_run(InspectManager& manager, InspectContext context, InspectCategory category,
                              InspectScope scope) {
  StartedRun run;
  if (is_disabled(category)) {
    run.early = FailedResult{disabled_error(category)};
    return run;
  }
  auto cache = open_cache(manager, context.inspect_dir, context.project_root);
  if (!cache) {
    run.early = FailedResult{std::move(cache.error())};
    return run;
  }
  run.cache = std::move(*cache);

  const bool scoped = is_scope_bound(category);
  run.key = AggregateKey{scoped ? std::optional<std::string>(scope.label) : std::nullopt, category};
  auto [waiter, own] = make_channel<CategoryResult>();
  run.own = std::move(own);
  bool joined = false;
  {
    std::lock_guard lock(manager.in_flight_mutex);
    auto [entry, inserted] = manager.in_flight.try_emplace(run.key);
    entry->second.push_back(std::move(waiter));
    joined = !inserted;
  }

  if (!joined) {
    Tier2Job job = make_job(context, run.key, manager.next_job_id());
    // Listing a large project takes longer than a caller may be held: the worker lists.
    job.list_within = scoped ? scope.paths : std::vector<std::filesystem::path>{};
    if (!manager.job_sender.send(std::move(job))) {
      std::lock_guard lock(manager.in_flight_mutex);
      manager.in_flight.erase(run.key);
      run.early = FailedResult{"inspect dispatch loop is unavailable"};
      return run;
    }
  }
  run.context = std::move(context);
  run.scope = std::move(scope);
  return run;
}

CategoryResult finish_category_run(InspectManager& manager, StartedRun run, std::chrono::steady_clock::time_point deadline) {
  if (run.early) return std::move(*run.early);
  const InspectCategory category = run.key.category;
  std::optional<CategoryResult> result;
  if (manager.results && wait_for_result(manager, *run.own, deadline, result) == Waited::Result) {
    return shape_category_result(std::move(*result), run.context, category, *run.cache, run.scope);
  }
  // Still running: whatever the cache holds now. This caller's waiter stays in the entry; the
  // run's persist sends it a result nobody receives.
  auto cached = run.cache->cached_aggregate(run.key);
  if (!cached) return FailedResult{cached.error().message()};
  if (!*cached) return AbsentResult{true};
  return shape_category_result(CachedResult{true, std::move(**cached)}, run.context, category, *run.cache, run.scope);
}

CategoryResult run_category_sync(InspectManager& manager, InspectContext context, InspectCategory category,
                                 InspectScope scope) {
  StartedRun run = start_category_run(manager, std::move(context), category, std::move(scope));
  return finish_category_run(manager, std::move(run), Clock::now() + manager.wait_limit);
}

}  // namespace qor::inspect::manager
