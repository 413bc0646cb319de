#include "inspect/run/tier2_read.h"

#include <mutex>

#include "inspect/cache/cache.h"
#include "inspect/cache/cache_reads.h"
#include "inspect/category_table.h"
#include "inspect/run/scoping.h"
#include "inspect/scanners/shared.h"

namespace qor::inspect {

using namespace manager;

bool tier2_in_flight(InspectManager& manager, InspectCategory category) {
  std::lock_guard lock(manager.in_flight_mutex);
  return manager.in_flight.count(AggregateKey{std::nullopt, category}) > 0;
}

CategoryResult read_tier2_category(InspectManager& manager, const InspectContext& context, InspectCategory category,
                                   const InspectScope& scope, Tier2ReadCall& call) {
  bool in_flight = tier2_in_flight(manager, category);
  auto opened = open_cache_read_only(context.inspect_dir, context.project_root);
  if (!opened) return FailedResult{opened.error().message()};
  if (!*opened) return AbsentResult{in_flight};
  Tier2Cache& cache = **opened;
  // A run may have started or ended while the cache was being opened.
  in_flight = tier2_in_flight(manager, category);
  // A damaged file is set aside and the category is pending until the next run has rebuilt it.
  auto failed = [&](const InspectCacheError& error) -> CategoryResult {
    if (!error.is_damage()) return FailedResult{error.message()};
    set_damaged_cache_aside(manager, context.inspect_dir, context.project_root, error);
    return AbsentResult{in_flight};
  };

  if (!call.manifests) call.manifests = scanners::find_manifests(context.project_root);
  auto current = cache.cached_aggregate(AggregateKey{std::nullopt, category}, context.project_root, &*call.manifests);
  if (!current) return failed(current.error());
  if (!*current) {
    auto latest = latest_aggregate(cache, category);
    if (!latest) return failed(latest.error());
    if (!*latest) return AbsentResult{in_flight};
    return shape_category_result(CachedResult{in_flight, std::move(**latest)}, context, category, cache, scope);
  }

  auto stored = cache.stored_stamps(category);
  if (!stored) return failed(stored.error());
  if (!call.candidates)
    call.candidates =
        candidate_file_map(context.project_root, candidate_files(context.project_root,
                                                                 InspectScope::whole_project(context.project_root)));
  // A report made under settings that no longer hold (a dead_code report without call graph made
  // under another limit) waits for a run under these.
  const Category* read = find_category(category);
  const bool settings_moved = read && read->made_under_other_settings(**current, context.config);
  CategoryResult result = !settings_moved && aggregate_is_fresh(context.project_root, *stored, *call.candidates, call.memo)
                              ? CategoryResult{ReadyResult{std::move(**current)}}
                              : CategoryResult{CachedResult{in_flight, std::move(**current)}};
  return shape_category_result(std::move(result), context, category, cache, scope);
}

}  // namespace qor::inspect
