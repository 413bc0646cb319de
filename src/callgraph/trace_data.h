// trace_data's work on the in-memory call graph: the origin symbol named as the file's own symbols
// name it, the project-size bound, then the data-flow trace (data_flow.h), with its answer.
//
// Runs on the graph's thread (the main thread, which lends the graph for one request).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "callgraph/data_flow.h"
#include "support/error.h"

namespace qor::callgraph {

class CallGraph;

struct TraceDataResult {
  std::string expression;
  std::string origin_file;  // relative to the graph's root, "/"-separated
  std::string origin_symbol;
  std::vector<DataFlowHop> hops;  // in the order the trace found them
  bool depth_limited = false;

  nlohmann::json to_json() const;
};

// The name the file's own symbols give `symbol` (exact, or a bare name's scoped form);
// symbol_not_found, ambiguous_symbol, or the file's own extraction error.
tl::expected<std::string, error::QorError> resolve_origin(CallGraph& graph, const std::filesystem::path& path,
                                                          std::string_view symbol);

// Resolves the origin again, refuses a project of more than `max_files` source files
// (project_too_large), then traces.
tl::expected<TraceDataResult, error::QorError> run_trace(CallGraph& graph, const std::filesystem::path& path,
                                                         std::string_view symbol, std::string_view expression,
                                                         std::uint32_t depth, std::size_t max_files);

}  // namespace qor::callgraph
