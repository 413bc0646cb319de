// The diagnostics category (Tier 1): the language servers' diagnostics. It runs on the main thread
// through diagnostics.h, never as a job on the inspection pool.
#pragma once

#include "inspect/category_table.h"

namespace qor::inspect::diagnostics_category {

// The code this folder's category answers to.
inline constexpr manager::InspectCategory kCode = manager::InspectCategory::Diagnostics;

class DiagnosticsCategory final : public Category {
 public:
  manager::InspectCategory code() const override;
  manager::CategoryOutcome run_job(manager::Tier2Job& job, worker_pool::WorkerPool& pool,
                                   std::chrono::steady_clock::time_point start) const override;
};

}  // namespace qor::inspect::diagnostics_category
