// The inspection manager's module: the manager's shared state, the worker pool inspections run on,
// the counters the status bar shows once inspection results arrive, and the schedule by which the
// Tier-2 categories refresh on their own.
//
// In the idle tick it first persists the outcomes the dispatcher's runs sent back and folds what
// the workers finished into the counters (collect), marks the counters stale when project files
// change, and, once every module saw the tick's changes, decides whether a background Tier-2
// refresh is due (settle). Configure resets the schedule, so a warm refresh follows a little after
// it.
//
// Threading: main thread only (pool() included); the pool's threads are named "qor-inspect-{i}".
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "inspect/run/manager.h"
#include "inspect/run/scope.h"
#include "inspect/run/schedule.h"
#include "inspect/run/tier2_check.h"
#include "inspect/refresh_schedule.h"
#include "inspect/worker_pool.h"
#include "module/module.h"

namespace qor::lsp::manager {
struct LspManager;
}

namespace qor::inspect {

// One inspect request as the command read it.
struct InspectRequest {
  manager::InspectContext context;  // the configured project (Module::project_context)
  manager::InspectScope scope;      // the whole project unless the request named paths
  bool scoped = false;              // the request named a scope: its counts are not the project's
  std::set<manager::InspectCategory> sections;  // the sections to drill into
  std::uint32_t top_k = 20;                     // 1..=100
  bool worktree_bridge = false;  // a linked worktree's bridge: it leaves the Tier-2 refresh to the main one
  // The file watcher runs, so every change of the project's files reaches files_changed: an earlier
  // check's verdict holds while none came.
  bool changes_watched = false;
};

// The inspection numbers of the status bar; absent until inspection results arrive.
struct InspectCounters {
  std::optional<std::uint64_t> dead_code, unused_exports, duplicates, todos;
  bool tier2_stale = false;
  // False once the project was found too large for a call graph: dead code has no count then.
  bool dead_code_analysed = true;

  // Whether each Tier-2 category has given its answer.
  bool tier2_known() const { return (dead_code || !dead_code_analysed) && unused_exports && duplicates; }
  // Takes the count of a dead_code report, or its word that nothing was analysed.
  void note_dead_code(const nlohmann::json& report);
};

class Module final : public module::Module {
 public:
  Module();
  std::string_view name() const override { return "inspect"; }
  void register_commands(module::CommandTable& table) const override;

  void configure(module::Env& env, const module::ConfigureEvent& event) override;
  void collect(module::Env& env, module::TickReport& report) override;
  bool files_changed(module::Env& env, const module::FileChanges& changes) override;
  bool ignore_rules_changed(module::Env& env) override;
  void settle(module::Env& env, module::TickReport& report) override;

  InspectCounters counters;
  // Shared with the inspection workers for the whole run: in-flight runs, job ids, open caches.
  std::shared_ptr<manager::InspectManager> manager = std::make_shared<manager::InspectManager>();
  // Started by the first inspection, not with the process, together with the dispatcher thread
  // that feeds it the manager's jobs: call this before sending the manager a job. Throws
  // std::runtime_error "inspect worker pool must build" when a thread cannot start.
  WorkerPool& pool();

  // When the Tier-2 categories refresh on their own. The inspect command sets its pull flag and
  // reads its last reason; inspect_tier2_run notes its own refresh in it.
  Tier2Schedule tier2_schedule{Tier2Timing::from_env()};
  // The schedule's clock; tests drive their own.
  std::function<Tier2Clock::time_point()> clock = [] { return Tier2Clock::now(); };
  // The manager's finished counter as the last idle tick saw it.
  std::uint64_t results_seen = 0;
  // How a background job runs a category: the incremental run unless a test stands in for it.
  manager::Tier2Run tier2_run;
  // How the Tier-2 check reads the stored reports: read_tier2_reports unless a test stands in.
  Tier2Reader tier2_reader;
  // How long `answer` waits for the runs and the check it started before answering from what is
  // stored: short, so that the bridge answers the next request at once on a large project.
  // QOR_TEST_INSPECT_WAIT_MS sets it (tests that need this call's own results on a loaded machine).
  std::chrono::milliseconds answer_wait = answer_wait_from_env();
  static std::chrono::milliseconds answer_wait_from_env();

  // Answers an inspect request, the body of its answer: diagnostics from `lsp` on this thread; metrics
  // and todos on the pool, and the check of the stored Tier-2 reports against the files on the pool
  // too, all under one short wait (answer_wait). What has not come back by then is answered from what
  // is stored: a category's last report marked stale (its run or check still going), or pending;
  // but an earlier check's verdict stands as current while the watcher reported no change and no
  // Tier-2 run finished since that check began (a check on a large project never ends in time). A
  // whole-project answer updates the counters; a check that finds a Tier-2 category stale or pending
  // asks the schedule for a pull. Main thread; never lists the project nor reads its files. Throws
  // what this call's Tier-2 check threw.
  nlohmann::json answer(const InspectRequest& request, lsp::manager::LspManager& lsp);

  // Whether a Tier-2 check an inspect call started has not been taken back yet.
  bool tier2_check_running() const { return tier2_checks_.running(); }

  // Starts a background refresh of `codes` for the context's project (manager/schedule.h).
  manager::Tier2ScheduleResult schedule_categories(manager::InspectContext context,
                                                   std::vector<manager::InspectCategory> codes);
  // What a run of the configured project is handed: its root (canonical when it can be), the
  // harness's inspect directory, a snapshot of the configuration. Nothing
  // before configure set a harness.
  static std::optional<manager::InspectContext> project_context(const module::Env& env);

  // The idle tick's refresh decision with the number of files changed in this tick.
  void schedule_tier2_refresh(module::Env& env, std::size_t changed_count);
  // Configure: forget pending changes and requests; the warm refresh becomes due.
  void reset_tier2_schedule();
  // The idle tick's first step here: refresh the counters when a background run finished.
  void collect_inspect_results(module::Env& env, module::TickReport& report);

 private:
  // A Tier-2 check that has ended by `deadline`: its verdict asks for a pull when a category is behind,
  // and a whole-project one sets the counters' staleness.
  std::optional<Tier2Reading> take_tier2_check(std::chrono::steady_clock::time_point deadline, bool worktree_bridge);

  std::shared_ptr<WorkerPool> pool_;
  Tier2Checks tier2_checks_;
  // Moved by every reported file change, ignore-rule change and configure: what a check's basis
  // compares.
  std::uint64_t changes_seen_ = 0;
  bool ignore_rules_changed_ = false;  // in this tick: the refresh counts at least one change
};

}  // namespace qor::inspect
