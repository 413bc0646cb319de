/*
 * Ties the semantic index to the hooks of a module: each hook passes the one shared `state` to the
 * functions that build, collect and refresh. configure resets that state and may start a build,
 * collect takes in build results and then refreshes, and settle refreshes without collecting.
 * status and warmup_area only read the state and describe it, one as JSON and the other as a phase
 * with a detail text.
 */
#include "semantic_index/module.h"

#include <fmt/format.h>

#include "semantic_index/steps.h"

namespace qor::semantic_index {

// "fingerprint_change" when only the embedding configuration of the same project changed: the
// stored index is about to be replaced rather than read.
void Module::configure(module::Env& env, const module::ConfigureEvent& event) {
  // Comes before the switch is tested, so turning semantic search off resets the state too.
  reset_for_configure(state);
  if (!env.config.semantic_search) return;
  const config::SemanticConfig& a = event.previous.semantic;
  const config::SemanticConfig& b = env.config.semantic;
  const bool embedding_changed = a.backend != b.backend || a.model != b.model || a.base_url != b.base_url;
  // Search must have been on before, with the same root. A new model together with a new root
  // therefore counts as "initial".
  start_build(state, env,
              event.previous.semantic_search && event.same_root && embedding_changed ? "fingerprint_change" : "initial");
}

bool Module::collect_builds(module::Env& env) { return collect_build_results(state, env); }

void Module::collect(module::Env& env, module::TickReport& report) {
  // Results are collected first, so the refresh works on the state they leave. Two separate
  // statements make sure the refresh runs even when the first call returns true.
  if (collect_build_results(state, env)) report.status_changed = true;
  if (refresh_corpus(state, env)) report.status_changed = true;
}

void Module::settle(module::Env& env, module::TickReport& report) {
  if (refresh_corpus(state, env)) report.status_changed = true;
}

bool Module::files_changed(module::Env&, const module::FileChanges& changes) {
  return apply_file_changes(state, changes.list);
}

bool Module::ignore_rules_changed(module::Env& env) { return refresh_on_ignore_change(state, env, *env.project.root); }

namespace {

// Null keeps "not known yet" apart from a count of 0.
nlohmann::json optional_count(const std::optional<std::uint64_t>& n) {
  return n ? nlohmann::json(*n) : nlohmann::json(nullptr);
}

}  // namespace

void Module::status(const module::Env& env, std::string_view, nlohmann::json& snapshot) const {
  using State = SemanticIndexStatus::State;
  const SemanticIndexStatus& status = state.status;
  nlohmann::json block{{"backend", config::semantic_backend_name(env.config.semantic.backend)},
                       {"model", env.config.semantic.model}};
  const std::size_t refreshing = status.is(State::Ready) ? status.refreshing.size() : 0;
  std::string name;
  // An existing index outranks the build status: while a build runs, an index with entries still
  // reports "ready" and the build's stage is left out. "empty" needs both no entries and a status
  // other than Ready.
  if (const auto index = state.current_index()) {
    name = status.is(State::Ready) || !index->entries.empty() ? "ready" : "empty";
    block["refreshing_count"] = refreshing;
    block["entries"] = index->entries.size();
    block["dimension"] = index->dimension;
    // What the index was made with replaces the configured names, which may already have changed;
    // empty names do not.
    if (index->fingerprint && !index->fingerprint->backend.empty()) block["backend"] = index->fingerprint->backend;
    if (index->fingerprint && !index->fingerprint->model.empty()) block["model"] = index->fingerprint->model;
  } else {
    name = std::string(status.status_name());
    block["refreshing_count"] = refreshing;
    if (status.is(State::Building)) {
      block["stage"] = status.stage;
      block["files"] = optional_count(status.files);
      block["entries_done"] = optional_count(status.entries_done);
      block["entries_total"] = optional_count(status.entries_total);
    } else if (status.is(State::Unavailable)) {
      block["error"] = status.reason;
    }
  }
  block["state"] = name;
  block["status"] = name;
  snapshot["semantic_index"] = std::move(block);
}

// Goes by the status alone, so a running build is Building here even where status() reports
// "ready".
std::optional<module::WarmupArea> Module::warmup_area(const module::Env& env, std::string_view area) const {
  using W = module::WarmupArea::State;
  if (area != "semantic_index") return std::nullopt;
  if (!env.config.semantic_search) return module::WarmupArea{W::Disabled, {}};
  const SemanticIndexStatus& status = state.status;
  switch (status.state) {
    case SemanticIndexStatus::State::Disabled:
      return module::WarmupArea{W::Disabled, {}};
    case SemanticIndexStatus::State::Ready:
      return module::WarmupArea{W::Ready, {}};
    case SemanticIndexStatus::State::Unavailable:
      return module::WarmupArea{W::Failed, status.reason};
    case SemanticIndexStatus::State::Building:
      break;
  }
  // Only Building gets here. Stage "x" with 12 files and 30 of 100 entries gives "x, files=12,
  // entries=30/100"; the entries part needs both numbers.
  std::string what = status.stage;
  if (status.files) what += fmt::format(", files={}", *status.files);
  if (status.entries_done && status.entries_total) {
    what += fmt::format(", entries={}/{}", *status.entries_done, *status.entries_total);
  }
  return module::WarmupArea{W::Building, std::move(what)};
}

}  // namespace qor::semantic_index
