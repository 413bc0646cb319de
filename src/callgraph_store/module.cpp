/*
 * Hands the bridge's events to one keeper, which does the store's work. Every call but configure
 * first builds a StoreSite from the environment, so the keeper gets the root, store directory and
 * session tags as they stand at that moment. Configure passes no site, only whether the root
 * stayed the same.
 */
#include "callgraph_store/module.h"

#include <filesystem>

#include "storage/layout.h"
#include "support/log_ctx.h"

namespace qor::callgraph_store {
namespace fs = std::filesystem;

namespace {

// The root configure resolved, else the configured one as the system resolves it.
std::optional<fs::path> store_root(const module::Env& env) {
  if (env.project.root) return env.project.root;
  if (!env.config.project_root) return std::nullopt;
  // With the error code, a root that cannot be resolved (say, a directory that does not exist)
  // does not throw; the configured path is then used as written.
  std::error_code ec;
  fs::path canonical = fs::canonical(*env.config.project_root, ec);
  return ec ? *env.config.project_root : canonical;
}

}  // namespace

StoreSite Module::site(const module::Env& env) {
  return {store_root(env), storage::callgraph_store_dir(env.storage_root, env.project.harness),
          env.project.worktree_bridge, log_ctx::current_session(), log_ctx::line_session()};
}

void Module::configure(module::Env&, const module::ConfigureEvent& event) { keeper.reset(event.same_root); }

void Module::collect(module::Env& env, module::TickReport&) {
  // The keeper's answer is dropped here; collect_build is the variant that returns it.
  keeper.collect(site(env));
}

bool Module::files_changed(module::Env& env, const module::FileChanges& changes) {
  keeper.files_changed(site(env), changes.paths);
  return false;
}

bool Module::ignore_rules_changed(module::Env& env) { return keeper.ignore_rules_changed(site(env)); }

CallgraphStoreHandle Module::request(const module::Env& env, std::optional<std::uint64_t> build_wait_ms) {
  return keeper.request(site(env), build_wait_ms);
}

bool Module::collect_build(const module::Env& env, const PostBuildRefreshFailure& on_refresh_failure) {
  return keeper.collect(site(env), on_refresh_failure);
}

}  // namespace qor::callgraph_store
