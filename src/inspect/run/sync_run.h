// The synchronous run of one category for the inspect command: the job runs on the inspection
// worker pool through the dispatcher while the main thread waits at most the manager's wait limit
// (one second), persisting any other outcome that arrives meanwhile. A run that takes longer goes
// on in the background; the caller gets the cached report (or none) marked in flight, and the idle
// tick persists the run when it ends.
//
// Two requests for the same key share one run: the second joins the first one's in-flight entry
// as another waiter and sends no job. Scope-bound categories are keyed by the scope's label, so
// runs over different scopes never share; project-wide ones carry no label, so a request joins a
// background refresh of the same category.
//
// Threading: main thread only (it reads the manager's results channel). The in-flight lock is held
// only while the entry is looked up or changed, never during the wait.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "inspect/cache/cache.h"
#include "inspect/run/candidates.h"
#include "inspect/run/category.h"
#include "inspect/run/job.h"
#include "inspect/run/manager.h"

namespace qor::inspect::manager {

// The category's result fitted to `scope`, in every case. Codes 6 and above are refused before the
// cache or the in-flight map is touched. The dispatcher must have been started (the inspect
// module's pool()); without it the answer is "inspect dispatch loop is unavailable" and no entry
// stays behind.
CategoryResult run_category_sync(InspectManager& manager, InspectContext context, InspectCategory category,
                                 InspectScope scope);

// The same in two steps, so that several categories run side by side under one wait: start sends
// the job (or joins a run in flight), finish waits until `deadline` and shapes the answer.
struct StartedRun {
  std::optional<CategoryResult> early;  // the answer when no run was started
  std::shared_ptr<Tier2Cache> cache;
  AggregateKey key;
  std::optional<Receiver<CategoryResult>> own;
  InspectContext context;
  InspectScope scope;
};
StartedRun start_category_run(InspectManager& manager, InspectContext context, InspectCategory category,
                              InspectScope scope);
CategoryResult finish_category_run(InspectManager& manager, StartedRun run, std::chrono::steady_clock::time_point deadline);

}  // namespace qor::inspect::manager
