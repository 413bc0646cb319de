/*
 * Carries inspection jobs from the manager to the worker pool and their outcomes back. A detached
 * thread receives jobs and submits each as a pool task; the task calls the runner, which picks the
 * category's scanner, and sends the outcome through the result channel. Failures are caught both
 * in the runner and in the task around it, so a job whose scanner throws still gets a failed
 * outcome with its identity.
 */
#include "inspect/dispatch/dispatch.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <string>
#include <thread>
#include <utility>

#include "inspect/dispatch/tier1_reports.h"
#include "inspect/manager/candidates.h"
#include "inspect/manager/category.h"
#include "inspect/manager/dead_code_snapshot.h"
#include "inspect/scanners/dead_code/scan.h"
#include "inspect/scanners/duplicates/scan.h"
#include "inspect/scanners/metrics.h"
#include "inspect/scanners/todos.h"
#include "inspect/scanners/unused_exports/scan.h"
#include "support/worker_pool.h"

namespace qor::inspect::dispatch {

using manager::CategoryOutcome;
using manager::CategoryRunOutput;
using manager::InspectCategory;
using manager::Tier2Job;

namespace {

using Clock = std::chrono::steady_clock;

std::chrono::nanoseconds since(Clock::time_point start) {
  return std::max(Clock::now() - start, Clock::duration::zero());
}

std::string job_failure(InspectCategory category, std::string_view what) {
  return fmt::format("inspect category '{}' job failed: {}", category, what);
}

std::string diagnostics_refusal() {
  return "diagnostics must run on the main thread through run_diagnostics_category, not on the inspect worker pool";
}

// The elapsed time is read after the report is built, so it covers collection and report alike.
// The empty braces are the contributions: this category stores no rows per file.
CategoryOutcome run_metrics(Tier2Job& job, worker_pool::WorkerPool& pool, Clock::time_point start) {
  const auto records = scanners::metrics::collect_file_metrics(pool, job.context_handle.get(), job.files);
  nlohmann::json report = metrics_report(records, job.project_root);
  const auto elapsed = since(start);
  CategoryRunOutput out{job.files, {}, std::move(report)};
  return manager::completed_category_outcome(job, std::move(out), elapsed);
}

CategoryOutcome run_todos(Tier2Job& job, worker_pool::WorkerPool& pool, Clock::time_point start) {
  const auto results = scanners::todos::scan(pool, job.files, job.project_root);
  TodosReport todos = todos_report(results);
  const auto elapsed = since(start);
  // The file list comes from the scan's own results rather than from job.files, so a file without
  // a scanned path is left out.
  CategoryRunOutput out{std::move(todos.scanned_files), {}, std::move(todos.report)};
  return manager::completed_category_outcome(job, std::move(out), elapsed);
}

CategoryOutcome run_dead_code(Tier2Job& job, worker_pool::WorkerPool& pool) {
  // Without a snapshot the scan can only answer "call graph unavailable", and that answer would be
  // persisted over a good report: build one here, as the incremental run does.
  if (!job.callgraph_snapshot) {
    // The snapshot is stored in the job itself, which is why the job is taken by mutable
    // reference; one that is already there is used as it is.
    job.callgraph_snapshot = manager::build_callgraph_snapshot(job.project_root, manager::callgraph_file_limit(job.config));
  }
  return scanners::dead_code::scan(job, pool);
}

CategoryOutcome route(Tier2Job& job, worker_pool::WorkerPool& pool, Clock::time_point start) {
  switch (job.category) {
    case InspectCategory::Diagnostics:
      return manager::failed_category_outcome(job, diagnostics_refusal(), since(Clock::now()));
    case InspectCategory::Metrics:
      return run_metrics(job, pool, start);
    case InspectCategory::Todos:
      return run_todos(job, pool, start);
    case InspectCategory::DeadCode:
      return run_dead_code(job, pool);
    case InspectCategory::UnusedExports:
      return scanners::unused_exports::scan(job, pool);
    case InspectCategory::Duplicates:
      return scanners::duplicates::scan(pool, job);
    default:
      return manager::failed_category_outcome(job, manager::not_active_error(job.category), since(start));
  }
}

// A job's identifying fields, kept by its task so that a runner that throws still answers.
Tier2Job identity_of(const Tier2Job& job) {
  // Only these fields are copied; the file list, snapshot and other inputs are left behind, which
  // keeps the copy small.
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
  const Clock::time_point start = Clock::now();
  try {
    // A job may name a place to list instead of its files. The listing is done here, on the
    // worker, replaces whatever `files` held, and lies inside the try, so a listing that throws
    // becomes a failed outcome too.
    if (job.list_within) {
      job.files = manager::candidate_files(job.project_root, {job.project_root, std::move(*job.list_within), {}});
      // The value was moved from above; clearing it leaves `files` as the job's only list.
      job.list_within.reset();
    }
    return route(job, pool, start);
  } catch (const std::exception& e) {
    return manager::failed_category_outcome(job, job_failure(job.category, e.what()), since(start));
  } catch (...) {
    return manager::failed_category_outcome(job, job_failure(job.category, "unknown exception"), since(start));
  }
}

InspectJobRunner category_job_runner(worker_pool::WorkerPool& pool) {
  // The runner holds a plain reference, so the pool must outlive every copy of the runner.
  return std::make_shared<const std::function<CategoryOutcome(Tier2Job)>>(
      [&pool](Tier2Job job) { return run_category_job(std::move(job), pool); });
}

void dispatch_loop(Receiver<Tier2Job> jobs, Sender<CategoryOutcome> results,
                   std::shared_ptr<worker_pool::WorkerPool> pool, InspectJobRunner runner) {
  // Ends when the channel yields no more jobs; tasks already submitted hold their own sender and
  // runner and do not need this loop.
  while (std::optional<Tier2Job> job = jobs.recv()) {
    pool->submit([job = std::move(*job), results, runner]() mutable {
      // Taken before the job is moved into the runner, because the handlers below could no longer
      // read it from there.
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
  // The thread owns the receiving end for jobs, the sending end for results and a share of the
  // pool. Nothing joins it; it runs until its loop ends.
  std::thread(dispatch_loop, std::move(job_rx), std::move(result_tx), std::move(pool), std::move(runner)).detach();
  // The manager keeps the opposite ends. A runner given here must be callable from several workers
  // at once, since all tasks share it.
  manager.job_sender = std::move(job_tx);
  manager.results = std::move(result_rx);
}

}  // namespace qor::inspect::dispatch
