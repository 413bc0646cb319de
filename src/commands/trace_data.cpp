/*
 * Answers a request in one straight run: it takes the call graph from the callgraph module, checks
 * the file's path, resolves the symbol in that file to an origin, traces from there and returns
 * the result as JSON. Each stage needs the value of the one before, and the first failure ends the
 * request with that stage's own response.
 */
#include "commands/trace_data.h"

#include "callgraph/call_graph.h"
#include "callgraph/trace_data.h"
#include "callgraph_store/gate.h"
#include "commands/params.h"
#include "context/context.h"
#include "callgraph/module.h"

namespace qor::commands::trace_data {
namespace {

constexpr std::string_view kCommand = "trace_data";

}  // namespace

tl::expected<callgraph_store::CallgraphParams, protocol::BridgeResponse> read_params(const protocol::RawRequest& req) {
  return params::read_callgraph_params(req, kCommand);
}

protocol::BridgeResponse handle(const protocol::RawRequest& req, const callgraph_store::CallgraphParams& p,
                                context::AppContext& ctx) {
  // The graph may be absent, so this test has to stay ahead of the dereference below; it also
  // means a missing graph is reported before a bad path.
  if (!ctx.module<callgraph::Module>().graph) {
    return callgraph_store::no_store_response(req.id, kCommand, false);
  }
  callgraph::CallGraph& graph = *ctx.module<callgraph::Module>().graph;
  auto path = callgraph_store::check_callgraph_path(req.id, p.file, ctx.validate_path(req.id, p.file),
                                                    ctx.config.project_root);
  if (!path) return std::move(path.error());
  auto origin = callgraph::resolve_origin(graph, *path, p.symbol);
  if (!origin) return origin.error().to_response(req.id);
  auto result = callgraph::run_trace(graph, *path, *origin, p.third, p.depth,
                                     static_cast<std::size_t>(ctx.config.max_callgraph_files));
  if (!result) return result.error().to_response(req.id);
  return protocol::BridgeResponse::success(req.id, result->to_json());
}

}  // namespace qor::commands::trace_data
