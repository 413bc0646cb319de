/*
 * Connects the trigram index to the callbacks of the module interface. Configuring and a change of
 * ignore rules both describe the project as a SearchIndexStart and pass it, with `state`, to a
 * function that starts the work; collecting a finished build and applying file changes act on that
 * same `state`. The status and warm-up reports only read it, looking first for an index and then
 * at its ready flag.
 */
#include "search_index/module.h"

#include "ignore/project_rules.h"
#include "parser/symbol_cache.h"
#include "storage/cache_root.h"
#include "storage/layout.h"
#include "storage/project_key.h"
#include "support/log.h"

namespace qor::search_index {
namespace fs = std::filesystem;

namespace {
constexpr std::string_view kConfigureTarget = "qor::commands::configure";
}  // namespace

// Dereferences `env.symbol_cache`, so the cache must exist before this runs. The generation is the
// one the cache has at this moment. Without a project root the path is empty.
SearchIndexStart build_start_for(const module::Env& env) {
  SearchIndexStart start;
  start.root = env.project.root.value_or(fs::path());
  start.cache_dir = storage::cache_dir_for_project(start.root, env.config.storage_dir);
  start.max_file_size = env.config.search_index_max_file_size;
  start.read_only = env.project.worktree_bridge;
  start.prewarm.project_key = storage::project_cache_key(start.root);
  start.prewarm.storage_dir = env.config.storage_dir;
  start.prewarm.symbol_cache = env.symbol_cache;
  start.prewarm.generation = env.symbol_cache->generation();
  start.prewarm.in_flight = env.symbol_prewarms;
  return start;
}

// A build still running for the previous configure goes on detached; its result is never read.
void Module::configure(module::Env& env, const module::ConfigureEvent& event) {
  // Asked before the reset, which gives up the old build.
  if (state.building()) {
    log::warn(kConfigureTarget,
              "configure called while search index build is still in progress; previous build will continue detached");
  }
  state.reset();
  // With search turned off no start is built, and the answer still carries the key, as false.
  const bool reused = env.config.search_index && start_search_index(state, build_start_for(env));
  event.answer["search_index_cache_reused"] = reused;
}

// The lambda borrows `env`, so it is good only for the length of this call.
bool Module::collect_builds(module::Env& env) {
  return collect_build_result(state, [&](const fs::path& p) { return env.ignore.is_ignored(p); });
}

void Module::collect(module::Env& env, module::TickReport& report) {
  if (collect_builds(env)) report.status_changed = true;
}

bool Module::files_changed(module::Env&, const module::FileChanges& changes) {
  apply_file_changes(state, changes.paths);
  return false;
}

// The symbol cache is emptied with it: what it holds was keyed to the old file set.
bool Module::ignore_rules_changed(module::Env& env) {
  // With search off the symbol cache keeps its entries too.
  if (!env.config.search_index) return false;
  start_ignore_rule_rebuild(state, build_start_for(env));
  env.symbol_cache->clear();
  return true;
}

void Module::status(const module::Env& env, std::string_view, nlohmann::json& snapshot) const {
  using json = nlohmann::json;
  if (!state.index) {
    snapshot["search_index"] = json{{"status", env.config.search_index ? "loading" : "disabled"}};
    return;
  }
  const SearchIndex& index = *state.index;
  if (!index.ready) {
    snapshot["search_index"] = json{{"status", "building"}};
    return;
  }
  snapshot["search_index"] =
      json{{"files", index.path_ids.size()}, {"status", "ready"}, {"trigrams", index.postings.size()}};
}

// Here the option is tested before the index, the reverse of `status`. The detail word also
// differs: "building" means `build_rx` is set, not that an unready index exists.
std::optional<module::WarmupArea> Module::warmup_area(const module::Env& env, std::string_view area) const {
  using State = module::WarmupArea::State;
  if (area != "search_index") return std::nullopt;
  if (!env.config.search_index) return module::WarmupArea{State::Disabled, {}};
  if (state.index && state.index->ready) return module::WarmupArea{State::Ready, {}};
  return module::WarmupArea{State::Building, state.build_rx ? "building" : "loading"};
}

}  // namespace qor::search_index
