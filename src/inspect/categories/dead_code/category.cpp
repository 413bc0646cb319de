#include "inspect/categories/dead_code/category.h"

#include "callgraph/entry_points.h"
#include "inspect/categories/dead_code/scan.h"
#include "inspect/categories/dead_code/snapshot.h"
#include "inspect/scanners/shared.h"

namespace qor::inspect::scanners::dead_code {

using manager::CategoryOutcome;
using manager::Tier2Job;

manager::InspectCategory DeadCodeCategory::code() const { return kCode; }

CategoryOutcome DeadCodeCategory::run_job(Tier2Job& job, worker_pool::WorkerPool& pool,
                                          std::chrono::steady_clock::time_point) const {
  // Without a snapshot the scan can only answer "call graph unavailable", and that answer would be
  // persisted over a good report: build one here, as the incremental run does.
  prepare_inputs(job, JobInputs::KeepOrBuild);
  return dead_code::scan(job, pool);
}

CategoryOutcome DeadCodeCategory::scan(const Tier2Job& job, worker_pool::WorkerPool& pool) const {
  return dead_code::scan(job, pool);
}

nlohmann::json DeadCodeCategory::aggregate(const Tier2Job& job,
                                           const std::vector<manager::FileContribution>& contributions,
                                           bool cap_items) const {
  if (!job.callgraph_snapshot)
    return callgraph_unavailable_report(job.files.size(), manager::callgraph_file_limit(job.config));
  // The manifests' problem texts are unused_exports' "note" only.
  const callgraph::EntryPointFiles entry_points = callgraph::collect_entry_point_files(job.project_root);
  return dead_code::aggregate(contributions, relative_paths(entry_points.entry_files, job.project_root),
                              entry_points.by_name, manifest_entry_points(job.project_root), cap_items);
}

void DeadCodeCategory::prepare_inputs(Tier2Job& job, JobInputs how) const {
  switch (how) {
    case JobInputs::KeepOrBuild:
      if (job.callgraph_snapshot) return;
      [[fallthrough]];
    case JobInputs::Rebuild:
      job.callgraph_snapshot =
          manager::build_callgraph_snapshot(job.project_root, manager::callgraph_file_limit(job.config));
      return;
    case JobInputs::FromCacheRows:
      // Rows exist only where a snapshot was built, so an empty one stands for it here.
      job.callgraph_snapshot = std::make_shared<const manager::DeadCodeSnapshot>();
      return;
  }
}

bool DeadCodeCategory::made_under_other_settings(const nlohmann::json& report,
                                                 const std::shared_ptr<const config::Config>& config) const {
  // The limit decides whether a call graph is built: a report made under another may not hold.
  return made_under_another_limit(report, manager::callgraph_file_limit(config));
}

bool DeadCodeCategory::has_rows_behind(const nlohmann::json& report) const {
  return !is_callgraph_unavailable_report(report);
}

}  // namespace qor::inspect::scanners::dead_code
