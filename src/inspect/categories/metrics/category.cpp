/*
 * Runs a metrics job in sequence: line counts are gathered per file over the pool, folded into one
 * report, then handed on with the time taken as a completed outcome.
 */
#include "inspect/categories/metrics/category.h"

#include <utility>

#include "inspect/categories/metrics/report.h"
#include "inspect/categories/metrics/scan.h"

namespace qor::inspect::scanners::metrics {

manager::InspectCategory MetricsCategory::code() const { return kCode; }

manager::CategoryOutcome MetricsCategory::run_job(manager::Tier2Job& job, worker_pool::WorkerPool& pool,
                                                  std::chrono::steady_clock::time_point start) const {
  const auto records = collect_file_metrics(pool, job.files);
  nlohmann::json report = metrics_report(records, job.project_root);
  const auto elapsed = manager::elapsed_since(start);
  // Lists every file of the job, even one that could not be read and counted 0 lines.
  manager::CategoryRunOutput out{job.files, {}, std::move(report)};
  return manager::completed_category_outcome(job, std::move(out), elapsed);
}

}  // namespace qor::inspect::scanners::metrics
