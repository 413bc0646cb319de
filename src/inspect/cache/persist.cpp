/*
 * Drains finished category runs, stores each one and answers those waiting for it. An outcome goes
 * through the store step first; only then is its in-flight entry taken out and the one result sent
 * to its waiters. A failure to open the cache, to run or to store becomes a result as well, so the
 * waiters still get an answer.
 */
#include "inspect/cache/persist.h"

#include <optional>
#include <utility>
#include <vector>

#include "inspect/cache/cache.h"

namespace qor::inspect::manager {

namespace {

CategoryResult store(InspectManager& manager, CategoryOutcome& outcome) {
  auto cache = open_cache(manager, outcome.inspect_dir, outcome.project_root);
  if (!cache) return FailedResult{std::move(cache.error())};
  if (!outcome.result) return FailedResult{std::move(outcome.result.error())};
  CategoryRunOutput& run = *outcome.result;
  if (is_scope_bound(outcome.category)) {
    (*cache)->remember_aggregate(outcome.key, run.report, std::nullopt);
    return ReadyResult{std::move(run.report)};
  }
  // The report is only lent here and moved into the result afterwards, once the store has
  // succeeded.
  if (auto stored = (*cache)->store_run(outcome.key, outcome.project_root, run.files, run.contributions, run.report);
      !stored) {
    return FailedResult{stored.error().message()};
  }
  return ReadyResult{std::move(run.report)};
}

}  // namespace

void persist_category_result(InspectManager& manager, CategoryOutcome outcome) {
  const CategoryResult result = store(manager, outcome);
  std::vector<Waiter> waiters;
  {
    std::lock_guard lock(manager.in_flight_mutex);
    auto entry = manager.in_flight.find(outcome.key);
    // Without an entry nobody is waiting, but what was stored above stays stored.
    if (entry == manager.in_flight.end()) return;
    // Taking the list and erasing the entry under one lock means no waiter can join in between and
    // be lost.
    waiters = std::move(entry->second);
    manager.in_flight.erase(entry);
  }
  // A waiter that gave up has dropped its receiving end: that send fails and is passed over.
  for (const Waiter& waiter : waiters) (void)waiter.send(result);
}

std::size_t persist_waiting_outcomes(InspectManager& manager) {
  if (!manager.results) return 0;
  std::size_t persisted = 0;
  std::optional<CategoryOutcome> outcome;
  while (manager.results.try_recv(outcome) == RecvStatus::Value) {
    persist_category_result(manager, std::move(*outcome));
    // Drops the moved-from outcome, so that the next receive starts from an empty optional.
    outcome.reset();
    ++persisted;
  }
  return persisted;
}

}  // namespace qor::inspect::manager
