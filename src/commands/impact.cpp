#include "commands/impact.h"

#include <filesystem>

#include "callgraph_store/gate.h"
#include "callgraph_store/impact.h"
#include "commands/params.h"
#include "context/context.h"

namespace qor::commands::impact {
namespace {

constexpr std::string_view kCommand = "impact";

}  // namespace

protocol::BridgeResponse handle(const protocol::RawRequest& req, context::AppContext& ctx) {
  auto params = params::read_callgraph_params(req, kCommand);
  if (!params) return std::move(params.error());
  return callgraph_store::answer_from_store(
      req.id, kCommand, params->file, ctx.validate_path(req.id, params->file),
      {ctx.config.project_root, ctx.project.worktree_bridge, [&ctx] { return ctx.callgraph_store(); }},
      [&](callgraph_store::CallgraphStore& store, const std::filesystem::path& path) {
        return callgraph_store::impact_result(store, path.string(), params->symbol, params->depth);
      });
}

}  // namespace qor::commands::impact
