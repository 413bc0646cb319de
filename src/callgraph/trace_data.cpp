/*
 * Answers a data-flow trace request in a fixed order: resolve the symbol against the file's call
 * data, check the project size, trace, then render on demand as JSON. run_trace fills one result
 * as it goes, and a failing step returns its error in place of the partly filled result.
 */
#include "callgraph/trace_data.h"

#include "callgraph/call_graph.h"
#include "callgraph/slash_path.h"
#include "callgraph/symbol_name.h"

namespace qor::callgraph {

namespace fs = std::filesystem;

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

tl::expected<std::string, error::QorError> resolve_origin(CallGraph& graph, const fs::path& path,
                                                          std::string_view symbol) {
  // Normalized first, so that the file build and the name given in a lookup error use the same
  // path.
  const fs::path resolved = graph.normalize_path(path);
  auto data = graph.build_file(resolved);
  if (!data) return tl::unexpected(std::move(data.error()));
  return resolve_symbol_name(**data, resolved.native(), symbol);
}

tl::expected<TraceDataResult, error::QorError> run_trace(CallGraph& graph, const fs::path& path,
                                                         std::string_view symbol, std::string_view expression,
                                                         std::uint32_t depth, std::size_t max_files) {
  TraceDataResult result;
  result.origin_file = relative_slash_path(graph.root(), graph.normalize_path(path));
  auto origin = resolve_origin(graph, path, symbol);
  if (!origin) return tl::unexpected(std::move(origin.error()));
  result.origin_symbol = std::move(*origin);
  // Checked after the symbol lookup, so a wrong symbol is reported as such even in a project over
  // the limit.
  if (auto sized = graph.check_project_size(max_files); !sized) return tl::unexpected(std::move(sized.error()));
  TraceVisited visited;
  // The visited set starts empty for each request, and hops and the depth flag are written
  // straight into the result.
  trace_data_flow(graph, result.origin_file, result.origin_symbol, expression, depth, 0, result.hops,
                  result.depth_limited, visited);
  result.expression = std::string(expression);
  return result;
}

}  // namespace qor::callgraph
