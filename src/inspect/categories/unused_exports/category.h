// The unused_exports category: exports that no file of the project imports by name.
#pragma once

#include "inspect/category_table.h"

namespace qor::inspect::scanners::unused_exports {

// The code this folder's category answers to.
inline constexpr manager::InspectCategory kCode = manager::InspectCategory::UnusedExports;

class UnusedExportsCategory final : public Category {
 public:
  manager::InspectCategory code() const override;
  manager::CategoryOutcome run_job(manager::Tier2Job& job, worker_pool::WorkerPool& pool,
                                   std::chrono::steady_clock::time_point start) const override;
  manager::CategoryOutcome scan(const manager::Tier2Job& job, worker_pool::WorkerPool& pool) const override;
  nlohmann::json aggregate(const manager::Tier2Job& job, const std::vector<manager::FileContribution>& contributions,
                           bool cap_items) const override;
};

}  // namespace qor::inspect::scanners::unused_exports
