/*
 * Connects the category interface to the free functions that do the work. Scanning goes straight
 * to unused_exports::scan with the job and the pool, while aggregate first turns the stored
 * contributions back into typed records and then judges them together with the project's entry
 * points. The class keeps no state between calls: the entry points are collected afresh from the
 * project root each time aggregate runs.
 */
#include "inspect/categories/unused_exports/category.h"

#include <utility>

#include "callgraph/entry_points.h"
#include "inspect/categories/unused_exports/records.h"
#include "inspect/categories/unused_exports/scan.h"
#include "inspect/run/aggregate.h"
#include "inspect/scanners/shared.h"

namespace qor::inspect::scanners::unused_exports {

using manager::CategoryOutcome;
using manager::Tier2Job;

manager::InspectCategory UnusedExportsCategory::code() const { return kCode; }

// The start time is left unnamed because nothing here uses it, so run_job and scan make the same
// call.
CategoryOutcome UnusedExportsCategory::run_job(Tier2Job& job, worker_pool::WorkerPool& pool,
                                               std::chrono::steady_clock::time_point) const {
  return unused_exports::scan(job, pool);
}

CategoryOutcome UnusedExportsCategory::scan(const Tier2Job& job, worker_pool::WorkerPool& pool) const {
  return unused_exports::scan(job, pool);
}

// Exports that no cached contribution imports by name, uncertain when some file takes their file
// whole by "*"; package entry points and fixtures never reported; "note" joins the manifests'
// problem texts when there are any.
nlohmann::json UnusedExportsCategory::aggregate(const Tier2Job& job,
                                                const std::vector<manager::FileContribution>& contributions,
                                                bool cap_items) const {
  std::vector<UnusedExportsContribution> records;
  records.reserve(contributions.size());
  // The cursor lives outside the loop because deserialize works from it on each call; the first
  // empty result ends the loop.
  std::size_t next = 0;
  while (auto record = UnusedExportsContribution::deserialize(contributions, next)) records.push_back(std::move(*record));
  const callgraph::EntryPointFiles entry_points = callgraph::collect_entry_point_files(job.project_root);
  return unused_exports::aggregate(job.project_root, records, relative_paths(entry_points.entry_files, job.project_root),
                                   entry_points.warnings,
                                   manager::languages_skipped_set(job.files, SkippedLanguageSetting::UnusedExports),
                                   cap_items);
}

}  // namespace qor::inspect::scanners::unused_exports
