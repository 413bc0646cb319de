#include "inspect/categories/todos/category.h"

#include <utility>

#include "inspect/categories/todos/report.h"
#include "inspect/categories/todos/scan.h"

namespace qor::inspect::scanners::todos {

manager::InspectCategory TodosCategory::code() const { return kCode; }

manager::CategoryOutcome TodosCategory::run_job(manager::Tier2Job& job, worker_pool::WorkerPool& pool,
                                                std::chrono::steady_clock::time_point start) const {
  const auto results = todos::scan(pool, job.files, job.project_root);
  TodosReport todos = todos_report(results);
  const auto elapsed = manager::elapsed_since(start);
  // Lists only files read to their end as text, so it can be shorter than job.files.
  manager::CategoryRunOutput out{std::move(todos.scanned_files), {}, std::move(todos.report)};
  return manager::completed_category_outcome(job, std::move(out), elapsed);
}

}  // namespace qor::inspect::scanners::todos
