#include "inspect/module.h"

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "inspect/dispatch/dispatch.h"
#include "inspect/manager/cache.h"
#include "inspect/manager/cache_reads.h"
#include "inspect/manager/category.h"
#include "inspect/manager/incremental.h"
#include "inspect/manager/persist.h"
#include "inspect/scanners/dead_code/scan.h"
#include "storage/layout.h"

namespace qor::inspect {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kHomeRoot = "home_root";

using manager::InspectCategory;

// <storage root>/<harness>/inspect.
std::optional<fs::path> inspect_dir(const module::Env& env) {
  if (!env.project.harness) return std::nullopt;
  return storage::harness_dir(env.storage_root, *env.project.harness) / "inspect";
}

manager::CategoryOutcome run_incrementally(manager::InspectManager& m, manager::Tier2Job job,
                                           worker_pool::WorkerPool& pool) {
  return manager::run_category_incrementally(m, std::move(job), pool);
}

}  // namespace

Module::Module() = default;

WorkerPool& Module::pool() {
  if (!pool_) {
    try {
      auto pool = std::make_shared<WorkerPool>(pool_size_for(std::thread::hardware_concurrency()));
      dispatch::start_dispatcher(*manager, pool, dispatch::category_job_runner(*pool));
      pool_ = std::move(pool);
    } catch (const std::system_error&) {
      throw std::runtime_error("inspect worker pool must build");
    }
  }
  return *pool_;
}

void InspectCounters::note_dead_code(const nlohmann::json& report) {
  if (scanners::dead_code::is_callgraph_unavailable_report(report)) {
    dead_code.reset();
    dead_code_analysed = false;
  } else if (auto n = manager::report_count(report)) {
    dead_code = n;
    dead_code_analysed = true;
  }
}

void Module::configure(module::Env&, const module::ConfigureEvent&) { reset_tier2_schedule(); }

void Module::collect(module::Env& env, module::TickReport& report) { collect_inspect_results(env, report); }

bool Module::files_changed(module::Env&, const module::FileChanges&) {
  // Stale only means something once every count is known.
  if (!counters.tier2_known()) return false;
  const bool was_stale = counters.tier2_stale;
  counters.tier2_stale = true;
  return !was_stale;
}

bool Module::ignore_rules_changed(module::Env&) {
  ignore_rules_changed_ = true;
  return false;
}

void Module::settle(module::Env& env, module::TickReport& report) {
  std::size_t changed = report.files_changed_count;
  // The file set changed as a whole even when no single path was reported.
  if (std::exchange(ignore_rules_changed_, false)) changed = std::max<std::size_t>(changed, 1);
  schedule_tier2_refresh(env, changed);
}

manager::Tier2ScheduleResult Module::schedule_categories(manager::InspectContext context,
                                                         std::vector<InspectCategory> codes) {
  return manager::schedule_categories(manager, pool(), std::move(context), std::move(codes),
                                      tier2_run ? tier2_run : manager::Tier2Run(run_incrementally));
}

std::optional<manager::InspectContext> Module::project_context(const module::Env& env) {
  auto dir = inspect_dir(env);
  if (!dir) return std::nullopt;
  std::error_code ec;
  fs::path root = env.config.project_root ? *env.config.project_root : fs::current_path(ec);
  if (fs::path canonical = fs::canonical(root, ec); !ec) root = std::move(canonical);
  return manager::InspectContext{std::move(root), std::move(*dir), std::make_shared<const config::Config>(env.config),
                                 env.symbol_cache};
}

void Module::reset_tier2_schedule() { tier2_schedule.reset(clock()); }

void Module::schedule_tier2_refresh(module::Env& env, std::size_t changed_count) {
  const Tier2Clock::time_point now = clock();
  const bool worktree = env.project.worktree_bridge;
  const bool in_flight = tier2_job_in_flight(*manager);
  tier2_schedule.record_changes(now, changed_count);
  // A linked worktree's bridge leaves the shared caches to the main checkout's; a running refresh
  // is let finish before the next is considered.
  if (worktree || in_flight) return;
  const auto reason = tier2_schedule.due(now);
  if (!reason) return;
  tier2_schedule.fire(now, *reason);

  const auto& degraded = env.project.degraded_reasons;
  if (std::find(degraded.begin(), degraded.end(), kHomeRoot) != degraded.end()) return;
  if (!env.config.inspect.enabled) return;
  auto context = project_context(env);
  if (!context) return;
  const auto result = schedule_categories(
      std::move(*context), {InspectCategory::DeadCode, InspectCategory::UnusedExports, InspectCategory::Duplicates});
  log_tier2_refresh(*reason, result);
}

void Module::collect_inspect_results(module::Env& env, module::TickReport& report) {
  // Runs through the dispatcher come back as outcomes to persist here; background runs write the
  // cache themselves, and their end shows only in the finished counter.
  const std::size_t persisted = manager::persist_waiting_outcomes(*manager);
  const std::uint64_t finished = manager->finished.load();
  const std::uint64_t seen = std::exchange(results_seen, finished);
  if (persisted == 0 && finished == seen) return;
  if (!env.config.project_root) return;

  std::optional<nlohmann::json> dead_code;
  std::optional<std::uint64_t> unused_exports, duplicates;
  if (auto dir = inspect_dir(env)) {
    // A connection of its own: the shared one may be inside another category's write on a worker,
    // and the tick must not wait for it.
    if (auto cache = manager::open_cache_read_only(*dir, *env.config.project_root); cache && *cache) {
      if (auto report = manager::latest_aggregate(**cache, InspectCategory::DeadCode); report && *report)
        dead_code = std::move(**report);
      unused_exports = manager::latest_aggregate_count(**cache, InspectCategory::UnusedExports);
      duplicates = manager::latest_aggregate_count(**cache, InspectCategory::Duplicates);
    }
  }
  counters.tier2_stale = tier2_job_in_flight(*manager);
  // A count the cache could not give keeps the last one known.
  if (dead_code) counters.note_dead_code(*dead_code);
  if (unused_exports) counters.unused_exports = unused_exports;
  if (duplicates) counters.duplicates = duplicates;
  report.status_changed = true;
}

}  // namespace qor::inspect
