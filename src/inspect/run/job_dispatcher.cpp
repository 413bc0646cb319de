/*
 * Carries inspection jobs from the manager to pool workers and their outcomes back. A job sent
 * through the manager's sender is received by one detached thread, which submits it to the pool;
 * the worker calls the runner and sends the outcome to the channel the manager reads. Exceptions
 * derived from a job's work become failed outcomes on the way, so a waiting caller still gets an
 * answer.
 */
#include "inspect/run/job_dispatcher.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <string>
#include <thread>
#include <utility>

#include "inspect/category_table.h"
#include "inspect/run/candidates.h"
#include "inspect/run/category.h"
#include "support/worker_pool.h"

namespace qor::inspect::job_dispatcher {

using manager::CategoryOutcome;
using manager::InspectCategory;
using manager::Tier2Job;

namespace {

using Clock = std::chrono::steady_clock;

std::chrono::nanoseconds since(Clock::time_point start) { return manager::elapsed_since(start); }

std::string job_failure(InspectCategory category, std::string_view what) {
  return fmt::format("inspect category '{}' job failed: {}", category, what);
}

// Takes the job by reference, so the caller still has its fields for a failed outcome if the
// category's run throws.
CategoryOutcome route(Tier2Job& job, worker_pool::WorkerPool& pool, Clock::time_point start) {
  const Category* category = find_category(job.category);
  if (!category) return manager::failed_category_outcome(job, manager::not_active_error(job.category), since(start));
  return category->run_job(job, pool, start);
}

// A job's identifying fields, kept by its task so that a runner that throws still answers.
Tier2Job identity_of(const Tier2Job& job) {
  // The file list, configuration and snapshot stay empty, which keeps this copy small.
  Tier2Job id;
  id.project_root = job.project_root;
  id.inspect_dir = job.inspect_dir;
  id.key = job.key;
  id.job_id = job.job_id;
  id.category = job.category;
  return id;
}

}  // namespace

CategoryOutcome run_category_job(Tier2Job job, worker_pool::WorkerPool& pool) {
  // Taken before the listing, so the elapsed time includes it.
  const Clock::time_point start = Clock::now();
  try {
    if (job.list_within) {
      // An empty path list means the whole project here, as candidate_files narrows only by a list
      // that has entries.
      job.files = manager::candidate_files(job.project_root, {job.project_root, std::move(*job.list_within), {}});
      // Moving the paths out leaves the optional set; without the reset the job would still ask
      // for a listing, now of the whole project.
      job.list_within.reset();
    }
    return route(job, pool, start);
  } catch (const std::exception& e) {
    return manager::failed_category_outcome(job, job_failure(job.category, e.what()), since(start));
  } catch (...) {
    return manager::failed_category_outcome(job, job_failure(job.category, "unknown exception"), since(start));
  }
}

// The runner keeps only a reference to the pool, which must outlive it.
InspectJobRunner category_job_runner(worker_pool::WorkerPool& pool) {
  return std::make_shared<const std::function<CategoryOutcome(Tier2Job)>>(
      [&pool](Tier2Job job) { return run_category_job(std::move(job), pool); });
}

void dispatch_loop(Receiver<Tier2Job> jobs, Sender<CategoryOutcome> results,
                   std::shared_ptr<worker_pool::WorkerPool> pool, InspectJobRunner runner) {
  // Ends when recv gives no job. Submitting does not wait for the outcome, so results can arrive
  // in another order than the jobs.
  while (std::optional<Tier2Job> job = jobs.recv()) {
    pool->submit([job = std::move(*job), results, runner]() mutable {
      // Must come before the runner call, which moves the job away.
      Tier2Job id = identity_of(job);
      std::optional<CategoryOutcome> outcome;
      // An exception must not leave the worker: it would end the process, and the job's waiters
      // would never hear of it.
      try {
        outcome = (*runner)(std::move(job));
      } catch (const std::exception& e) {
        outcome = manager::failed_category_outcome(id, job_failure(id.category, e.what()), {});
      } catch (...) {
        outcome = manager::failed_category_outcome(id, job_failure(id.category, "unknown exception"), {});
      }
      // A receiver that is gone (process ending) drops the outcome.
      (void)results.send(std::move(*outcome));
    });
  }
}

void start_dispatcher(manager::InspectManager& manager, std::shared_ptr<worker_pool::WorkerPool> pool,
                      InspectJobRunner runner) {
  auto [job_tx, job_rx] = make_channel<Tier2Job>();
  auto [result_tx, result_rx] = make_channel<CategoryOutcome>();
  // The thread is never joined, so it owns its channel ends, pool handle and runner by value. It
  // can start before the manager has its sender, as it then just waits for a job.
  std::thread(dispatch_loop, std::move(job_rx), std::move(result_tx), std::move(pool), std::move(runner)).detach();
  manager.job_sender = std::move(job_tx);
  manager.results = std::move(result_rx);
}

}  // namespace qor::inspect::job_dispatcher
