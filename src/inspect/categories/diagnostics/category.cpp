/*
 * Answers the category table for diagnostics with the category's code and a job entry that scans
 * nothing and returns a failed outcome.
 */
#include "inspect/categories/diagnostics/category.h"

namespace qor::inspect::diagnostics_category {

manager::InspectCategory DiagnosticsCategory::code() const { return kCode; }

manager::CategoryOutcome DiagnosticsCategory::run_job(manager::Tier2Job& job, worker_pool::WorkerPool&,
                                                      std::chrono::steady_clock::time_point) const {
  // The clock is read afresh, so the reported elapsed time is close to zero.
  return manager::failed_category_outcome(
      job,
      "diagnostics must run on the main thread through run_diagnostics_category, not on the inspect worker pool",
      manager::elapsed_since(std::chrono::steady_clock::now()));
}

}  // namespace qor::inspect::diagnostics_category
