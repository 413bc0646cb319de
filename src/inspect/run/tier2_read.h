// How the inspect command answers a Tier-2 category (dead_code, unused_exports, duplicates)
// without scanning: from the report the background runs left in the inspection cache, judged
// against the project's files as they are now.
//
//   no cache file, or no report at all         -> pending (a background run is due)
//   a report, but not for today's contributions -> stale, with that report
//   a report for today's contributions          -> ready when every stored file still holds its
//                                                  bytes and every candidate is stored; else stale
//
// Each answer is fitted to the request's scope. Whether a run is in flight is read from the
// manager's map, once before opening the cache and again after.
//
// Any one thread per call (the inspect command reads on a worker of the inspection pool, tier2_check.h). Opens the cache read-only on a connection of its own; hashes a stored file again at most
// once per call, whatever the number of categories, and not at all while its status shows it
// unchanged since an earlier call found its bytes matching.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "inspect/cache/aggregate_freshness.h"
#include "inspect/run/candidates.h"
#include "inspect/run/category.h"
#include "inspect/run/job.h"
#include "inspect/run/manager.h"

namespace qor::inspect {

// What the categories of one call share: the project's candidate files and its manifests, each
// listed once when first needed, and the answers of the freshness checks.
struct Tier2ReadCall {
  explicit Tier2ReadCall(manager::InspectManager& manager) : memo(*manager.verified_files) {}
  std::optional<std::map<std::string, std::filesystem::path>> candidates;
  std::optional<std::vector<std::filesystem::path>> manifests;  // in every category's contribution hash
  manager::FreshnessMemo memo;
};

// Whether the manager holds a background run of the category for the whole project.
bool tier2_in_flight(manager::InspectManager& manager, manager::InspectCategory category);

manager::CategoryResult read_tier2_category(manager::InspectManager& manager, const manager::InspectContext& context,
                                            manager::InspectCategory category, const manager::InspectScope& scope,
                                            Tier2ReadCall& call);

}  // namespace qor::inspect
