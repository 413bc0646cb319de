// The dead_code category: symbols nothing in the project reaches, judged over a call-graph snapshot
// of the whole project (snapshot.h); a project above max_callgraph_files gets none and its report says so.
#pragma once

#include "inspect/category_table.h"

namespace qor::inspect::scanners::dead_code {

// The code this folder's category answers to.
inline constexpr manager::InspectCategory kCode = manager::InspectCategory::DeadCode;

class DeadCodeCategory final : public Category {
 public:
  manager::InspectCategory code() const override;
  manager::CategoryOutcome run_job(manager::Tier2Job& job, worker_pool::WorkerPool& pool,
                                   std::chrono::steady_clock::time_point start) const override;
  manager::CategoryOutcome scan(const manager::Tier2Job& job, worker_pool::WorkerPool& pool) const override;
  nlohmann::json aggregate(const manager::Tier2Job& job, const std::vector<manager::FileContribution>& contributions,
                           bool cap_items) const override;
  void prepare_inputs(manager::Tier2Job& job, JobInputs how) const override;
  bool made_under_other_settings(const nlohmann::json& report,
                                 const std::shared_ptr<const config::Config>& config) const override;
  bool has_rows_behind(const nlohmann::json& report) const override;
};

}  // namespace qor::inspect::scanners::dead_code
