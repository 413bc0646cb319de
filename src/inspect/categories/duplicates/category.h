// The duplicates category: code fragments repeated across the project's files. A file's fragments
// do not depend on the rest of the project, so a new contribution set never needs a full rescan.
#pragma once

#include "inspect/category_table.h"

namespace qor::inspect::scanners::duplicates {

// The code this folder's category answers to.
inline constexpr manager::InspectCategory kCode = manager::InspectCategory::Duplicates;

class DuplicatesCategory final : public Category {
 public:
  manager::InspectCategory code() const override;
  manager::CategoryOutcome run_job(manager::Tier2Job& job, worker_pool::WorkerPool& pool,
                                   std::chrono::steady_clock::time_point start) const override;
  manager::CategoryOutcome scan(const manager::Tier2Job& job, worker_pool::WorkerPool& pool) const override;
  nlohmann::json aggregate(const manager::Tier2Job& job, const std::vector<manager::FileContribution>& contributions,
                           bool cap_items) const override;
  bool judges_by_whole_project() const override { return false; }
};

}  // namespace qor::inspect::scanners::duplicates
