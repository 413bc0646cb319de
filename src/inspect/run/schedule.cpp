/*
 * Starts background category runs and hands their results to the callers waiting for them. An
 * entry in the in-flight map ties the two halves together: scheduling inserts it under the lock,
 * one pool task runs the started categories in turn, and each entry is taken out again when its
 * run ends. Callers that joined an entry in the meantime all receive the result of that one run.
 */
#include "inspect/run/schedule.h"

#include <fmt/format.h>

#include <exception>
#include <mutex>
#include <utility>

#include "support/worker_pool.h"

namespace qor::inspect::manager {

namespace {

// The run of one category; a throwing run ends as a failure like any other, so its entry is still
// removed and its waiters still told.
CategoryResult run_one(InspectManager& manager, Tier2Job job, worker_pool::WorkerPool& pool, const Tier2Run& run) {
  // Read before the job is moved into the run, since both handlers below still name the category.
  const InspectCategory category = job.category;
  try {
    CategoryOutcome outcome = run(manager, std::move(job), pool);
    if (!outcome.result) return FailedResult{std::move(outcome.result.error())};
    return ReadyResult{std::move(outcome.result->report)};
  } catch (const std::exception& e) {
    return FailedResult{fmt::format("{} background run failed: {}", category, e.what())};
  } catch (...) {
    return FailedResult{fmt::format("{} background run failed: unknown error", category)};
  }
}

// Removes the category's entry and tells its waiters, in the order they joined; a waiter that
// stopped listening is skipped.
void release(InspectManager& manager, InspectCategory category, const CategoryResult& result) {
  // Taking the waiters and erasing the entry happen in one locked step: a caller either joined
  // before it and is told here, or finds no entry. The sends follow once the lock is dropped.
  std::vector<Waiter> waiters;
  {
    std::lock_guard lock(manager.in_flight_mutex);
    auto it = manager.in_flight.find(AggregateKey{std::nullopt, category});
    if (it != manager.in_flight.end()) {
      waiters = std::move(it->second);
      manager.in_flight.erase(it);
    }
  }
  for (const Waiter& w : waiters) (void)w.send(result);
}

}  // namespace

Tier2ScheduleResult schedule_categories(const std::shared_ptr<InspectManager>& manager, worker_pool::WorkerPool& pool,
                                        InspectContext context, std::vector<InspectCategory> codes, Tier2Run run) {
  Tier2ScheduleResult out;
  std::vector<InspectCategory> tier2;
  for (InspectCategory c : codes) {
    if (is_disabled(c)) {
      out.skipped.push_back({disabled_error(c), c});
    } else if (is_tier2(c)) {
      tier2.push_back(c);
    } else {
      out.skipped.push_back({not_tier2_error(c), c});
    }
  }
  if (tier2.empty()) return out;
  {
    std::lock_guard lock(manager->in_flight_mutex);
    for (InspectCategory c : tier2) {
      out.accepted.push_back(c);
      // The insertion itself decides who starts the run. A Tier-2 code requested twice while idle
      // is accepted twice but started once, because the second try_emplace finds the first one's
      // entry.
      if (manager->in_flight.try_emplace(AggregateKey{std::nullopt, c}).second) out.started.push_back(c);
    }
  }
  if (out.started.empty()) return out;
  // The task shares ownership of the manager but holds the pool by reference, so the pool must
  // outlive it. The started list is copied because it is also returned.
  pool.submit([categories = out.started, context = std::move(context), manager, &pool, run = std::move(run)] {
    run_tier2_jobs(categories, context, manager, pool, run);
  });
  return out;
}

void run_tier2_jobs(const std::vector<InspectCategory>& categories, const InspectContext& context,
                    const std::shared_ptr<InspectManager>& manager, worker_pool::WorkerPool& pool, const Tier2Run& run) {
  for (InspectCategory c : categories) {
    Tier2Job job = make_job(context, AggregateKey{std::nullopt, c}, manager->next_job_id());
    const CategoryResult result = run_one(*manager, std::move(job), pool, run);
    // The entry goes before the counter moves, so a thread that sees the new count no longer finds
    // this run's entry in the map.
    release(*manager, c, result);
    manager->finished.fetch_add(1);
  }
}

}  // namespace qor::inspect::manager
