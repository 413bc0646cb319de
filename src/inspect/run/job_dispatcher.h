// The inspect job dispatcher: one detached thread that takes category jobs off the manager's job
// channel and puts each on the inspection worker pool, where the job body (`run_category_job`)
// runs it; each job's outcome comes back on the results channel, which only the main thread
// drains (the synchronous run while it waits, the idle tick otherwise) and persists.
//
// The dispatcher only hands jobs over: it never waits for a task and keeps no count and no limit;
// the pool's own queue holds what no worker has taken yet. Every job yields exactly one outcome,
// also one whose body threw or whose category must not run here. The dispatcher ends when every
// job sender is gone, i.e. when the manager is released at process end; tasks already on the pool
// still run to completion, and their outcomes are dropped once nobody receives them.
//
// Threading: start_dispatcher on the main thread, once per manager. The runner is shared by all
// tasks and called concurrently; run_category_job keeps no state between calls.
#pragma once

#include <functional>
#include <memory>

#include "inspect/run/manager.h"
#include "inspect/run/outcome.h"
#include "support/channel.h"

namespace qor::worker_pool {
class WorkerPool;
}

namespace qor::inspect::job_dispatcher {

// Turns one job into its outcome; may be called from several workers at once.
using InspectJobRunner = std::shared_ptr<const std::function<manager::CategoryOutcome(manager::Tier2Job)>>;

// run_category_job on `pool`. The runner holds the pool by reference, never by handle: a pool task
// holding its own pool would have the pool joined from one of its workers. The dispatcher thread
// holds the handle instead.
InspectJobRunner category_job_runner(worker_pool::WorkerPool& pool);

// Makes the job and results channels, gives `manager` the job sender and the results receiver,
// and starts the detached dispatcher thread with the job receiver, a results sender, the pool and
// the runner. Throws std::system_error when the thread cannot start.
void start_dispatcher(manager::InspectManager& manager, std::shared_ptr<worker_pool::WorkerPool> pool,
                      InspectJobRunner runner);

// The dispatcher thread's body: one pool task per received job, until every job sender is gone.
void dispatch_loop(Receiver<manager::Tier2Job> jobs, Sender<manager::CategoryOutcome> results,
                   std::shared_ptr<worker_pool::WorkerPool> pool, InspectJobRunner runner);

// The job body, run by the job's category (category_table.h; a job carrying `list_within` gets its
// candidate files listed first): metrics and todos build their reports on `pool`; dead_code,
// unused_exports and duplicates run their scanners (a dead_code job without a call-graph snapshot
// gets one built first, so its report is never the unavailable one by accident); diagnostics is
// refused (it runs on the main thread only) and the disabled codes are not active. An exception
// from a step becomes a failed outcome. Never throws.
manager::CategoryOutcome run_category_job(manager::Tier2Job job, worker_pool::WorkerPool& pool);

}  // namespace qor::inspect::job_dispatcher
