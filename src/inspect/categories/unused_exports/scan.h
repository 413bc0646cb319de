// The unused-exports category: the exports of a project's TypeScript and JavaScript files that no
// scanned file imports. An export of file F named S is used when some scanned file imports S from
// F (a re-export counts as an import); otherwise it is uncertain when some file takes F's exports
// by "*" without naming them, and unused when none does. Entry-point files and fixture files are
// never reported, while their imports still count.
//
// `scan` runs one job on an inspection worker: the per-file step spread over the pool, the match
// and the report on the job's thread. `aggregate` applies the same rule to stored records alone,
// comparing display paths as plain strings, for a report rebuilt from the cache without scanning.
//
// No state between calls; nothing shared but the pool.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "inspect/run/job.h"
#include "inspect/run/outcome.h"
#include "inspect/scanners/shared.h"
#include "inspect/categories/unused_exports/extract.h"
#include "inspect/categories/unused_exports/records.h"

namespace qor::worker_pool {
class WorkerPool;
}

namespace qor::inspect::scanners::unused_exports {

// Uncertain items a report lists; its count covers them all.
inline constexpr std::size_t kUncertainItemCap = 100;

// The per-file results of `files` in their order, computed on `pool` (paths with no result left
// out).
std::vector<FileResult> file_results(const std::filesystem::path& root, const callgraph::EntryPointFiles& entry_points,
                                     const std::vector<std::filesystem::path>& files, worker_pool::WorkerPool& pool);

// The report over per-file results of one scan: paths compared by their components, entry points
// by callgraph::path_set_contains. Items capped at 100, uncertain items at 100.
nlohmann::json report_for_results(const std::filesystem::path& root, std::span<const FileResult> results,
                                  const callgraph::EntryPointFiles& entry_points);

// The report over stored records: entry points given as display paths, skipped languages named by
// the caller. With `cap`, items and uncertain items are cut to 100 each; without, every one stays.
nlohmann::json aggregate(const std::filesystem::path& root, std::span<const UnusedExportsContribution> records,
                         const std::set<std::string>& entry_point_display_paths,
                         const std::vector<std::string>& warnings, const std::set<std::string>& languages_skipped,
                         bool cap);

// The whole category run for `job`: entry points, per-file results on `pool`, report, outcome.
// Always a completed outcome.
manager::CategoryOutcome scan(const manager::Tier2Job& job, worker_pool::WorkerPool& pool);

}  // namespace qor::inspect::scanners::unused_exports
