// The metrics category (Tier 1): files and lines of the request's scope.
#pragma once

#include "inspect/category_table.h"

namespace qor::inspect::scanners::metrics {

// The code this folder's category answers to.
inline constexpr manager::InspectCategory kCode = manager::InspectCategory::Metrics;

class MetricsCategory final : public Category {
 public:
  manager::InspectCategory code() const override;
  manager::CategoryOutcome run_job(manager::Tier2Job& job, worker_pool::WorkerPool& pool,
                                   std::chrono::steady_clock::time_point start) const override;
};

}  // namespace qor::inspect::scanners::metrics
