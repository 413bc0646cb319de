// The Tier-2 scheduler: a caller on the main thread asks for some categories of one project to be
// refreshed in the background and is told at once which started, which were already running and
// which were refused; one worker of the inspection pool then runs the started ones one after
// another and tells whoever waits for them.
//
// The in-flight map makes sure a category never has two runs at a time (its key names no
// project, so this holds across roots too). Its lock is held only to look up, insert and remove
// entries: never during a run, never while results are sent.
//
// Threading: schedule_categories on the main thread; run_tier2_jobs on a pool worker.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "inspect/run/category.h"
#include "inspect/run/job.h"
#include "inspect/run/manager.h"
#include "inspect/run/outcome.h"

namespace qor::worker_pool {
class WorkerPool;
}

namespace qor::inspect::manager {

struct SkippedCategory {
  std::string message;
  InspectCategory category{};
};

struct Tier2ScheduleResult {
  // Every requested Tier-2 code, in request order, repeats kept: queued or running now.
  std::vector<InspectCategory> accepted;
  // The accepted codes this call started (the others were already in flight).
  std::vector<InspectCategory> started;
  // Refused codes, in request order.
  std::vector<SkippedCategory> skipped;
};

// How a background job runs one category: the incremental run, or a test's stand-in. It may
// throw; the job body still releases the category.
using Tier2Run = std::function<CategoryOutcome(InspectManager&, Tier2Job, worker_pool::WorkerPool&)>;

// Never blocks but on the in-flight lock. Hands one job to `pool` when anything started.
Tier2ScheduleResult schedule_categories(const std::shared_ptr<InspectManager>& manager, worker_pool::WorkerPool& pool,
                                        InspectContext context, std::vector<InspectCategory> codes, Tier2Run run);

// The background job: runs `categories` in order, each with a fresh job id, removes each one's
// in-flight entry, sends its waiters Ready or Failed and moves the finished counter. A run that
// throws counts as failed with "{category} background run failed: {what}".
void run_tier2_jobs(const std::vector<InspectCategory>& categories, const InspectContext& context,
                    const std::shared_ptr<InspectManager>& manager, worker_pool::WorkerPool& pool, const Tier2Run& run);

}  // namespace qor::inspect::manager
