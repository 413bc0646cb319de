// What the inspection cache holds, read without running anything: the newest report of a Tier-2
// category, its finding count, a category's last full run, and a read-only opening of a project's
// cache file that never creates one. The inspect command reports Tier-2 categories from these; the
// idle tick keeps the status bar's counters with the count.
//
// Main thread. Each call holds the handle's connection lock for one query; a read-only handle has
// a connection of its own, so its reads proceed while the shared handle is inside a transaction
// (WAL), waiting at most the busy timeout on a busy file.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "inspect/cache/cache.h"
#include "inspect/run/category.h"

namespace qor::inspect::manager {

// The project's cache file opened read-only, apart from the manager's map; its connection closes
// with the handle. Null when no file stands there (nothing, or a directory): nothing is created,
// no directory either.
CacheResult<std::unique_ptr<Tier2Cache>> open_cache_read_only(const std::filesystem::path& inspect_dir,
                                                              const std::filesystem::path& project_root);

// Unix seconds of the category's last full run; nothing when none was recorded (never for a
// scope-bound category, whose runs stay in memory).
CacheResult<std::optional<std::int64_t>> last_full_run(Tier2Cache& cache, InspectCategory category);

// The newest stored report of a Tier-2 category (dead_code, unused_exports or duplicates);
// nothing for any other category.
CacheResult<std::optional<nlohmann::json>> latest_aggregate(Tier2Cache& cache, InspectCategory category);

// A report's "count" when it is a non-negative integer.
std::optional<std::uint64_t> report_count(const nlohmann::json& report);

// The newest report's "count" when it is a non-negative integer; nothing otherwise, errors included.
std::optional<std::uint64_t> latest_aggregate_count(Tier2Cache& cache, InspectCategory category);

}  // namespace qor::inspect::manager
