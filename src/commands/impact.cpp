/*
 * Connects the impact request to the callgraph store: parameters come from a reader that is given
 * the command's name, and the handler passes a callback that computes the answer once a store and
 * a path are supplied.
 */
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

tl::expected<callgraph_store::CallgraphParams, protocol::BridgeResponse> read_params(const protocol::RawRequest& req) {
  return params::read_callgraph_params(req, kCommand);
}

protocol::BridgeResponse handle(const protocol::RawRequest& req, const callgraph_store::CallgraphParams& p,
                                context::AppContext& ctx) {
  // The path check's result is handed over whole, failure included, so answer_from_store receives
  // a refusal too and this handler needs no branch for it.
  return callgraph_store::answer_from_store(
      req.id, kCommand, p.file, ctx.validate_path(req.id, p.file),
      ctx.callgraph_store_access(),
      [&](callgraph_store::CallgraphStore& store, const std::filesystem::path& path) {
        return callgraph_store::impact_result(store, path.string(), p.symbol, p.depth);
      });
}

}  // namespace qor::commands::impact
