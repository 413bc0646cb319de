// A Tier-2 category's report computed from the cached per-file contributions of the whole project:
// the aggregate chosen by the job's category, with the extra inputs each needs gathered here (the
// packages' entry-point files, the manifests' package directories, the languages the scanner does
// not cover). The incremental run stores it capped; re-scoping a report asks for complete lists.
//
// Entry points and manifests are read afresh on every call; nothing is cached. Runs on the caller's
// thread (a worker, or the main thread for re-scoping) and takes no lock.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "inspect/cache/cache.h"
#include "inspect/run/job.h"
#include "inspect/scanners/skipped_language.h"

namespace qor::inspect::manager {

// The report of `job.category` over `contributions` (ascending by stored path), as the category
// computes it (category_table.h). With `cap_items`, lists are cut to 100 and "drill_down_capped" may
// be set; without, they are complete. A dead_code job without a call-graph snapshot gets the
// call-graph-unavailable report, counting the job's candidate files. Never fails: a contribution
// that does not read is left out.
nlohmann::json aggregate_category(const Tier2Job& job, const std::vector<FileContribution>& contributions,
                                  bool cap_items);

// The report of a category with no findings of its own: nothing counted over `scanned_files`.
nlohmann::json empty_aggregate(std::size_t scanned_files);

// The distinct names, in byte order, of the languages among `files` that the scanner skips.
std::vector<std::string> languages_skipped(const std::vector<std::filesystem::path>& files,
                                           scanners::SkippedLanguageSetting scanner);
std::set<std::string> languages_skipped_set(const std::vector<std::filesystem::path>& files,
                                            scanners::SkippedLanguageSetting scanner);

}  // namespace qor::inspect::manager
