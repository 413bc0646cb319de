/*
 * Builds the one report of a Tier-2 category from the contributions its scan left per file.
 * aggregate_category picks the path by the job's category. Dead code and unused exports also
 * gather the project's entry points at this moment, while duplicates works from the contributions
 * and the skipped languages alone. Skipped languages come from the job's file list, not from the
 * contributions.
 */
#include "inspect/manager/aggregate.h"

#include <cstddef>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include "callgraph/entry_points.h"
#include "inspect/scanners/dead_code/scan.h"
#include "inspect/scanners/duplicates/scan.h"
#include "inspect/scanners/shared.h"
#include "inspect/scanners/unused_exports/records.h"
#include "inspect/scanners/unused_exports/scan.h"

namespace qor::inspect::manager {

using nlohmann::json;
using scanners::SkippedLanguageSetting;

namespace {

std::set<std::string> skipped_set(const std::vector<std::filesystem::path>& files, SkippedLanguageSetting scanner) {
  std::set<std::string> names;
  // The cursor carries the position in `files` from call to call, so it must start at 0 and live
  // outside the loop. The first empty answer ends the loop, and a language met in several files is
  // kept once.
  std::size_t cursor = 0;
  while (auto name = scanners::next_skipped_language(files, cursor, scanner)) names.emplace(*name);
  return names;
}

json dead_code_aggregate(const Tier2Job& job, const std::vector<FileContribution>& contributions, bool cap_items) {
  // Without a call graph snapshot the contributions are left aside: the report is made from the
  // number of job files and the configured file limit, and no entry points are collected.
  if (!job.callgraph_snapshot)
    return scanners::dead_code::callgraph_unavailable_report(job.files.size(), callgraph_file_limit(job.config));
  // The manifests' problem texts are unused_exports' "note" only.
  const callgraph::EntryPointFiles entry_points = callgraph::collect_entry_point_files(job.project_root);
  return scanners::dead_code::aggregate(contributions, scanners::relative_paths(entry_points.entry_files, job.project_root),
                                        entry_points.by_name, scanners::manifest_entry_points(job.project_root), cap_items);
}

}  // namespace

std::vector<std::string> languages_skipped(const std::vector<std::filesystem::path>& files,
                                           SkippedLanguageSetting scanner) {
  // Going through the set gives sorted names without repeats, so the order of `files` does not
  // show in the report.
  std::set<std::string> names = skipped_set(files, scanner);
  return {std::make_move_iterator(names.begin()), std::make_move_iterator(names.end())};
}

json unused_exports_aggregate(const Tier2Job& job, const std::vector<FileContribution>& contributions, bool cap_items) {
  using scanners::unused_exports::UnusedExportsContribution;
  std::vector<UnusedExportsContribution> records;
  records.reserve(contributions.size());
  // `next` is the read position that deserialize moves on through the contributions; reading stops
  // at its first empty answer.
  std::size_t next = 0;
  while (auto record = UnusedExportsContribution::deserialize(contributions, next)) records.push_back(std::move(*record));
  const callgraph::EntryPointFiles entry_points = callgraph::collect_entry_point_files(job.project_root);
  return scanners::unused_exports::aggregate(job.project_root, records,
                                             scanners::relative_paths(entry_points.entry_files, job.project_root),
                                             entry_points.warnings,
                                             skipped_set(job.files, SkippedLanguageSetting::UnusedExports), cap_items);
}

json aggregate_category(const Tier2Job& job, const std::vector<FileContribution>& contributions, bool cap_items) {
  switch (job.category) {
    case InspectCategory::DeadCode:
      return dead_code_aggregate(job, contributions, cap_items);
    case InspectCategory::UnusedExports:
      return unused_exports_aggregate(job, contributions, cap_items);
    case InspectCategory::Duplicates:
      return scanners::duplicates::aggregate(contributions,
                                             languages_skipped(job.files, SkippedLanguageSetting::Duplicates), cap_items);
    // A category without an aggregate here still gets a well-formed report: 12 contributions give
    // count 0, an empty item list and scanned_files 12.
    default:
      return json{{"count", 0}, {"items", json::array()}, {"scanned_files", contributions.size()}};
  }
}

}  // namespace qor::inspect::manager
