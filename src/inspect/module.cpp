#include "inspect/module.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include "inspect/run/job_dispatcher.h"
#include "inspect/cache/cache.h"
#include "inspect/cache/cache_reads.h"
#include "inspect/run/category.h"
#include "inspect/report.h"
#include "inspect/run/incremental.h"
#include "inspect/run/sync_run.h"
#include "inspect/run/tier2_read.h"
#include "inspect/cache/persist.h"
#include "inspect/categories/diagnostics/diagnostics.h"
#include "inspect/categories/dead_code/scan.h"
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

bool is_stale_or_pending(const manager::CategoryResult& r) {
  return std::holds_alternative<manager::CachedResult>(r) || std::holds_alternative<manager::AbsentResult>(r);
}

// The report behind a result for the counters: Ready's, or a stale result's last aggregate.
const nlohmann::json* counted_report(const manager::CategoryResult& r) {
  if (const auto* ready = std::get_if<manager::ReadyResult>(&r)) return &ready->report;
  if (const auto* cached = std::get_if<manager::CachedResult>(&r)) return cached->report ? &*cached->report : nullptr;
  return nullptr;
}

std::optional<std::uint64_t> report_count(const manager::CategoryResult& r) {
  const nlohmann::json* report = counted_report(r);
  return report ? manager::report_count(*report) : std::nullopt;
}

manager::CategoryResult diagnostics_result(lsp::manager::LspManager& lsp, const InspectRequest& request) {
  namespace diag = diagnostics_category;
  const manager::InspectContext& job = request.context;
  const diag::DiagnosticsCategoryResult result =
      request.scoped ? diag::run_diagnostics_category(lsp, *job.config, job.project_root, request.scope.paths)
                     : diag::stored_diagnostics_category(lsp, job.project_root);
  return manager::ReadyResult{diag::section_json(result, job.project_root)};
}

// The largest last full run of the three Tier-2 categories; nothing when the cache holds none.
std::optional<std::int64_t> tier2_last_run(const manager::InspectContext& job) {
  auto opened = manager::open_cache_read_only(job.inspect_dir, job.project_root);
  if (!opened || !*opened) return std::nullopt;
  std::optional<std::int64_t> latest;
  for (const InspectCategory c : manager::kTier2Categories) {
    auto run = manager::last_full_run(**opened, c);
    if (run && *run && (!latest || **run > *latest)) latest = **run;
  }
  return latest;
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
      job_dispatcher::start_dispatcher(*manager, pool, job_dispatcher::category_job_runner(*pool));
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

void Module::configure(module::Env&, const module::ConfigureEvent&) {
  ++changes_seen_;  // a new configuration may judge the same files otherwise
  reset_tier2_schedule();
}

void Module::collect(module::Env& env, module::TickReport& report) { collect_inspect_results(env, report); }

bool Module::files_changed(module::Env&, const module::FileChanges& changes) {
  if (!changes.paths.empty()) ++changes_seen_;
  // Stale only means something once every count is known.
  if (!counters.tier2_known()) return false;
  const bool was_stale = counters.tier2_stale;
  counters.tier2_stale = true;
  return !was_stale;
}

bool Module::ignore_rules_changed(module::Env&) {
  ++changes_seen_;
  ignore_rules_changed_ = true;
  return false;
}

void Module::settle(module::Env& env, module::TickReport& report) {
  std::size_t changed = report.files_changed_count;
  // The file set changed as a whole even when no single path was reported.
  if (std::exchange(ignore_rules_changed_, false)) changed = std::max<std::size_t>(changed, 1);
  schedule_tier2_refresh(env, changed);
}

nlohmann::json Module::answer(const InspectRequest& request, lsp::manager::LspManager& lsp) {
  const manager::InspectContext& job = request.context;
  const manager::InspectScope& scope = request.scope;
  const std::shared_ptr<manager::InspectManager> mgr = manager;
  constexpr auto& kTier2 = manager::kTier2Categories;
  using Clock = std::chrono::steady_clock;

  report::Results results;
  results[InspectCategory::Diagnostics] = diagnostics_result(lsp, request);
  WorkerPool& workers = pool();  // the synchronous runs need the dispatcher it starts
  // The runs and the check go out at once and share one short wait: listing and reading a large
  // project takes seconds, and the bridge answers nothing else meanwhile.
  std::vector<std::pair<InspectCategory, manager::StartedRun>> tier1;
  for (const InspectCategory c : {InspectCategory::Metrics, InspectCategory::Todos})
    tier1.emplace_back(c, manager::start_category_run(*mgr, job, c, scope));
  take_tier2_check(Clock::now(), request.worktree_bridge);  // an earlier call's, ended since
  const Tier2Basis basis_now{changes_seen_, mgr->finished.load()};
  const std::optional<std::uint64_t> own = tier2_checks_.start(
      workers, mgr, job, scope, tier2_reader ? tier2_reader : Tier2Reader(read_tier2_reports), basis_now);
  const auto deadline = Clock::now() + answer_wait;
  for (auto& [c, run] : tier1) results[c] = manager::finish_category_run(*mgr, std::move(run), deadline);
  const std::optional<Tier2Reading> reading = take_tier2_check(deadline, request.worktree_bridge);
  const bool current = reading && own && reading->check == *own;
  if (current && reading->failure) std::rethrow_exception(reading->failure);  // as if read here
  // This call's check speaks for the files as they are now, and so does an earlier one while no
  // file changed and no run finished since it began; otherwise its answer is shown as not confirmed.
  const Tier2Reading* basis = current ? &*reading : tier2_checks_.last(scope.label);
  const bool confirmed = !current && basis && request.changes_watched && basis->basis == basis_now;
  for (std::size_t i = 0; i < kTier2.size(); ++i) {
    const bool in_flight = tier2_in_flight(*mgr, kTier2[i]);
    results[kTier2[i]] = !basis      ? manager::CategoryResult{manager::AbsentResult{in_flight}}
                         : current   ? basis->results[i]
                         : confirmed ? still_current(basis->results[i], in_flight)
                                     : unconfirmed(basis->results[i], in_flight);
  }

  bool tier2_behind = false;
  for (const InspectCategory c : kTier2) tier2_behind = tier2_behind || is_stale_or_pending(results[c]);
  counters.tier2_stale = tier2_behind;
  const std::pair<InspectCategory, std::optional<std::uint64_t>*> counted[] = {
      {InspectCategory::UnusedExports, &counters.unused_exports},
      {InspectCategory::Duplicates, &counters.duplicates},
      {InspectCategory::Todos, &counters.todos}};
  // A scoped report counts only part of the project; the status bar shows the whole.
  if (!request.scoped) {
    for (const auto& [c, slot] : counted)
      if (auto n = report_count(results[c])) *slot = *n;
    if (const nlohmann::json* report = counted_report(results[InspectCategory::DeadCode])) counters.note_dead_code(*report);
  }

  report::ScannerFacts facts;
  facts.tier2_last_run = tier2_last_run(job);
  if (tier2_schedule.last_reason != Tier2Reason::None)
    facts.trigger_reason = std::string(reason_name(tier2_schedule.last_reason));
  return report::assemble_response(results, request.sections, request.top_k, facts);
}

std::chrono::milliseconds Module::answer_wait_from_env() {
  constexpr std::chrono::milliseconds kAnswerWait{20};
  const char* text = std::getenv("QOR_TEST_INSPECT_WAIT_MS");
  if (!text || !*text) return kAnswerWait;
  char* end = nullptr;
  const long long ms = std::strtoll(text, &end, 10);
  if (*end != '\0' || ms < 0 || ms > 600000) return kAnswerWait;
  return std::chrono::milliseconds(ms);
}

std::optional<Tier2Reading> Module::take_tier2_check(std::chrono::steady_clock::time_point deadline,
                                                     bool worktree_bridge) {
  std::optional<Tier2Reading> reading = tier2_checks_.finished_by(deadline);
  if (!reading || reading->failure) return reading;
  const bool behind = std::any_of(reading->results.begin(), reading->results.end(), is_stale_or_pending);
  if (behind && !worktree_bridge) tier2_schedule.pull_requested = true;
  if (reading->scope_label == manager::InspectScope::whole_project({}).label) counters.tier2_stale = behind;
  return reading;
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
  return manager::InspectContext{std::move(root), std::move(*dir), std::make_shared<const config::Config>(env.config)};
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
  const auto result = schedule_categories(std::move(*context), {manager::kTier2Categories.begin(),
                                                                 manager::kTier2Categories.end()});
  log_tier2_refresh(*reason, result);
}

void Module::collect_inspect_results(module::Env& env, module::TickReport& report) {
  // A check an inspect call left running: its verdict asks for the refresh it calls for.
  if (auto reading = take_tier2_check(std::chrono::steady_clock::now(), env.project.worktree_bridge);
      reading && !reading->failure)
    report.status_changed = true;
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
