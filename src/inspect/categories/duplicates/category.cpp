/*
 * Connects the duplicates scanner to the category interface: a pool job and a direct scan both end
 * in the same free scan function, and aggregate builds the JSON from the files' contributions.
 */
#include "inspect/categories/duplicates/category.h"

#include "inspect/categories/duplicates/scan.h"
#include "inspect/run/aggregate.h"

namespace qor::inspect::scanners::duplicates {

using manager::CategoryOutcome;
using manager::Tier2Job;

manager::InspectCategory DuplicatesCategory::code() const { return kCode; }

CategoryOutcome DuplicatesCategory::run_job(Tier2Job& job, worker_pool::WorkerPool& pool,
                                            std::chrono::steady_clock::time_point) const {
  return duplicates::scan(pool, job);
}

CategoryOutcome DuplicatesCategory::scan(const Tier2Job& job, worker_pool::WorkerPool& pool) const {
  // The qualifier is needed: a bare scan would find this member, which hides the free function.
  return duplicates::scan(pool, job);
}

nlohmann::json DuplicatesCategory::aggregate(const Tier2Job& job,
                                             const std::vector<manager::FileContribution>& contributions,
                                             bool cap_items) const {
  // Skipped languages come from the job's files, not from the contributions.
  return duplicates::aggregate(contributions, manager::languages_skipped(job.files, SkippedLanguageSetting::Duplicates),
                               cap_items);
}

}  // namespace qor::inspect::scanners::duplicates
