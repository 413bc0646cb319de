/*
 * Maps a category code to the object that handles it, and supplies the base class's answers for
 * categories that do not override them. The first call of find_category fills the table; later
 * calls only index it.
 */
#include "inspect/category_table.h"

#include <array>
#include <string>

#include "inspect/categories/dead_code/category.h"
#include "inspect/categories/diagnostics/category.h"
#include "inspect/categories/duplicates/category.h"
#include "inspect/categories/metrics/category.h"
#include "inspect/categories/todos/category.h"
#include "inspect/categories/unused_exports/category.h"
#include "inspect/run/aggregate.h"

namespace qor::inspect {

using manager::InspectCategory;

namespace {

// One slot per code; the codes that never run have none.
using Table = std::array<std::unique_ptr<const Category>, manager::kCategoryCount>;

Table build_table() {
  Table table;
  // The slot comes from the category's own code, so the order of the lines below does not matter,
  // but a second category with the same code would replace the first.
  auto add = [&table](std::unique_ptr<const Category> c) { table[manager::code(c->code())] = std::move(c); };
  add(std::make_unique<const diagnostics_category::DiagnosticsCategory>());
  add(std::make_unique<const scanners::metrics::MetricsCategory>());
  add(std::make_unique<const scanners::todos::TodosCategory>());
  add(std::make_unique<const scanners::dead_code::DeadCodeCategory>());
  add(std::make_unique<const scanners::unused_exports::UnusedExportsCategory>());
  add(std::make_unique<const scanners::duplicates::DuplicatesCategory>());
  return table;
}

}  // namespace

manager::CategoryOutcome Category::scan(const manager::Tier2Job& job, worker_pool::WorkerPool&) const {
  return manager::failed_category_outcome(job, manager::not_active_tier2_scanner_error(job.category),
                                          std::chrono::nanoseconds(0));
}

// Without an override the content of the rows is ignored and only their number reaches the report.
nlohmann::json Category::aggregate(const manager::Tier2Job&, const std::vector<manager::FileContribution>& contributions,
                                   bool) const {
  return manager::empty_aggregate(contributions.size());
}

const Category* find_category(InspectCategory code) {
  // Initialised once even when threads arrive together. The table keeps ownership, so callers must
  // not delete what they get.
  static const Table table = build_table();
  const std::uint8_t v = manager::code(code);
  // The range check must come first, since indexing the array is unchecked.
  return v < table.size() ? table[v].get() : nullptr;
}

}  // namespace qor::inspect
