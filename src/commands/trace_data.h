// trace_data: where a value goes from an expression of one function, through assignments and
// into the parameters of the functions it is passed to, across files. Works on the context's
// in-memory call graph (never the store), borrowed for the request; the tracing itself is
// callgraph/data_flow.h. Main thread.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "callgraph/data_flow.h"
#include "support/error.h"
#include "support/protocol.h"

namespace qor::callgraph {
class CallGraph;
}
namespace qor::context {
class AppContext;
}

namespace qor::commands::trace_data {

struct TraceDataResult {
  std::string expression;
  std::string origin_file;  // relative to the graph's root, "/"-separated
  std::string origin_symbol;
  std::vector<callgraph::DataFlowHop> hops;  // in the order the trace found them
  bool depth_limited = false;

  nlohmann::json to_json() const;
};

// The name the file's own symbols give `symbol` (exact, or a bare name's scoped form);
// symbol_not_found, ambiguous_symbol, or the file's own extraction error.
tl::expected<std::string, error::QorError> resolve_origin(callgraph::CallGraph& graph, const std::filesystem::path& path,
                                                          std::string_view symbol);

// Resolves the origin again, refuses a project of more than `max_files` source files
// (project_too_large), then traces.
tl::expected<TraceDataResult, error::QorError> run_trace(callgraph::CallGraph& graph, const std::filesystem::path& path,
                                                         std::string_view symbol, std::string_view expression,
                                                         std::uint32_t depth, std::size_t max_files);

protocol::BridgeResponse handle(const protocol::RawRequest& req, context::AppContext& ctx);

}  // namespace qor::commands::trace_data
