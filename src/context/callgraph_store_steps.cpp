/*
 * Turns steps of the context into calls on its call-graph store slot or on its in-memory call
 * graph. The steps that need to know where the store is build that site afresh from the current
 * configuration, identity and session tags, so a new configure is seen by the next call. The
 * in-memory graph may be absent, and its steps then do nothing.
 */
#include "context/callgraph_store_steps.h"

#include <cstdlib>
#include <optional>

#include "context/context.h"
#include "semantic_index/state.h"
#include "storage/layout.h"
#include "support/log_ctx.h"

namespace qor::context {
namespace fs = std::filesystem;

namespace {

// The root configure resolved, else the configured one as the system resolves it.
std::optional<fs::path> store_root(const AppContext& ctx) {
  if (ctx.project.root) return ctx.project.root;
  if (!ctx.config.project_root) return std::nullopt;
  // With an error code, canonical reports failure instead of throwing; a root that does not exist,
  // for example, is then used as configured.
  std::error_code ec;
  fs::path canonical = fs::canonical(*ctx.config.project_root, ec);
  return ec ? *ctx.config.project_root : canonical;
}

}  // namespace

callgraph_store::StoreSite callgraph_store_site(const AppContext& ctx) {
  // Without a root the first field is empty while the others are still filled, so the slot has to
  // handle a site that has no project.
  return {store_root(ctx), storage::callgraph_store_dir(ctx.storage_root(), ctx.project.harness), ctx.project.worktree_bridge, log_ctx::current_session(),
          log_ctx::line_session()};
}

void reset_callgraph_store(AppContext& ctx, bool same_root) { ctx.callgraph_store_slot.reset(same_root); }

bool collect_callgraph_build_result(AppContext& ctx, const PostBuildRefreshFailure& on_refresh_failure) {
  return ctx.callgraph_store_slot.collect(callgraph_store_site(ctx), on_refresh_failure);
}

callgraph_store::CallgraphStoreHandle AppContext::callgraph_store() {
  return callgraph_store_slot.request(callgraph_store_site(*this),
                                      semantic_index::parse_backoff_ms(std::getenv("QOR_CALLGRAPH_BUILD_WAIT_MS")));
}

void refresh_opened_callgraph_store(AppContext& ctx) {
  ctx.callgraph_store_slot.refresh_if_opened(callgraph_store_site(ctx));
}

bool is_callgraph_source_path(const fs::path& path) { return callgraph_store::is_source_path(path); }

void invalidate_changed_call_data(AppContext& ctx, const std::set<fs::path>& changed) {
  if (!ctx.callgraph) return;
  // Files of no indexed language are skipped here, whereas refresh_callgraph_store_files hands the
  // slot the whole set.
  for (const auto& p : changed)
    if (is_callgraph_source_path(p)) ctx.callgraph->invalidate_file(p);
}

void refresh_callgraph_store_files(AppContext& ctx, const std::set<fs::path>& changed) {
  ctx.callgraph_store_slot.files_changed(callgraph_store_site(ctx), changed);
}

// Calls invalidate_file directly, without the source-path filter that invalidate_changed_call_data
// applies. Only the ignore files at the root itself are named, not those in subdirectories.
void invalidate_ignore_rule_call_data(AppContext& ctx, const fs::path& root) {
  if (!ctx.callgraph) return;
  ctx.callgraph->invalidate_file(root / ".gitignore");
  ctx.callgraph->invalidate_file(root / ".qorignore");
}

bool refresh_callgraph_corpus(AppContext& ctx) {
  return ctx.callgraph_store_slot.ignore_rules_changed(callgraph_store_site(ctx));
}

}  // namespace qor::context
