#include "commands/trace_data.h"

#include "callgraph/call_graph.h"
#include "callgraph/slash_path.h"
#include "callgraph/symbol_name.h"
#include "commands/callgraph_store_adapter.h"
#include "context/context.h"

namespace qor::commands::trace_data {
namespace {

namespace fs = std::filesystem;
namespace adapter = callgraph_store_adapter;
constexpr std::string_view kCommand = "trace_data";

}  // namespace

nlohmann::json TraceDataResult::to_json() const {
  nlohmann::json out_hops = nlohmann::json::array();
  for (const auto& hop : hops) {
    out_hops.push_back({{"file", hop.file},
                        {"symbol", hop.symbol},
                        {"variable", hop.variable},
                        {"line", hop.line},
                        {"flow_type", hop.flow_type},
                        {"approximate", hop.approximate}});
  }
  return {{"expression", expression},
          {"origin_file", origin_file},
          {"origin_symbol", origin_symbol},
          {"hops", std::move(out_hops)},
          {"depth_limited", depth_limited}};
}

tl::expected<std::string, error::QorError> resolve_origin(callgraph::CallGraph& graph, const fs::path& path,
                                                          std::string_view symbol) {
  const fs::path resolved = graph.normalize_path(path);
  auto data = graph.build_file(resolved);
  if (!data) return tl::unexpected(std::move(data.error()));
  return callgraph::resolve_symbol_name(**data, resolved.native(), symbol);
}

tl::expected<TraceDataResult, error::QorError> run_trace(callgraph::CallGraph& graph, const fs::path& path,
                                                         std::string_view symbol, std::string_view expression,
                                                         std::uint32_t depth, std::size_t max_files) {
  TraceDataResult result;
  result.origin_file = callgraph::relative_slash_path(graph.root(), graph.normalize_path(path));
  auto origin = resolve_origin(graph, path, symbol);
  if (!origin) return tl::unexpected(std::move(origin.error()));
  result.origin_symbol = std::move(*origin);
  if (auto sized = graph.check_project_size(max_files); !sized) return tl::unexpected(std::move(sized.error()));
  callgraph::TraceVisited visited;
  callgraph::trace_data_flow(graph, result.origin_file, result.origin_symbol, expression, depth, 0, result.hops,
                             result.depth_limited, visited);
  result.expression = std::string(expression);
  return result;
}

protocol::BridgeResponse handle(const protocol::RawRequest& req, context::AppContext& ctx) {
  auto params = adapter::read_params(req, kCommand);
  if (!params) return std::move(params.error());
  if (!ctx.callgraph) {
    return adapter::no_store_response(req.id, kCommand, false);
  }
  callgraph::CallGraph& graph = *ctx.callgraph;
  auto path = adapter::check_callgraph_path(ctx, req.id, params->file);
  if (!path) return std::move(path.error());
  auto origin = resolve_origin(graph, *path, params->symbol);
  if (!origin) return origin.error().to_response(req.id);
  auto result = run_trace(graph, *path, *origin, params->third, params->depth,
                          static_cast<std::size_t>(ctx.config.max_callgraph_files));
  if (!result) return result.error().to_response(req.id);
  return protocol::BridgeResponse::success(req.id, result->to_json());
}

}  // namespace qor::commands::trace_data
