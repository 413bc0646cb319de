// Data-flow tracing: where a value goes from one variable (or any expression text) of one
// function. It follows the value through assignments and declarations in that function and through
// call arguments into the parameters of the called functions, across files, and records each step
// as a hop.
//
// Syntactic and name-based: a variable is "the same" wherever its text is identical; shadowing,
// reassignment and nested functions are not told apart. Where it cannot be precise (destructuring,
// spread arguments, calls it cannot resolve) it still records a hop, marked approximate.
//
// A trace runs on the graph's thread. Nested traces (into a called function) are frames on an
// explicit stack, at most kMaxNestedTraces deep, so a generated file whose thousands of functions
// pass a value along cannot exhaust the thread's stack; each file is read and parsed once per
// trace. Files that calls resolve to are extracted into the graph and stay cached there.
#pragma once

#include <tree_sitter/api.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "parser/symbol.h"

namespace qor::callgraph {

class CallGraph;

struct DataFlowHop {
  std::string file;       // relative to the project root, "/"-separated
  std::string symbol;     // the function the value is in after this step
  std::string variable;   // the name (or text) holding the value after this step
  std::string flow_type;  // "assignment" or "parameter"
  std::uint32_t line = 0;  // 1-based
  bool approximate = false;

  friend bool operator==(const DataFlowHop&, const DataFlowHop&) = default;
};

// (absolute file, symbol, variable) triples traced already; each is traced once per trace.
using TraceVisited = std::set<std::tuple<std::string, std::string, std::string>>;

// How many traces may be nested inside the origin's; a call that would nest deeper is not
// followed and sets the trace's depth flag.
inline constexpr std::size_t kMaxNestedTraces = 1500;

// Traces `variable` inside `symbol` of `file` and appends the hops found, in order. A relative
// `file` is joined to the graph's root. A call into another file deeper than `max_depth` (counted
// from `depth`) is not followed and sets `depth_limited`, as does the nesting bound; the flag is
// never cleared. Never fails: unreadable files, unknown symbols and unresolvable calls end their
// branch quietly.
void trace_data_flow(CallGraph& graph, const std::filesystem::path& file, std::string_view symbol,
                     std::string_view variable, std::uint32_t max_depth, std::uint32_t depth,
                     std::vector<DataFlowHop>& hops, bool& depth_limited, TraceVisited& visited);

// The first symbol whose scoped name, or else whose plain name, equals `name` (both tested per
// symbol, in extraction order).
const parser::Symbol* find_trace_symbol(const std::vector<parser::Symbol>& symbols, std::string_view name);

// The deepest node spanning [start, end]: from the root down, only through nodes that span it; the
// last such node in document order wins.
std::optional<TSNode> deepest_node_spanning(TSNode root, std::uint32_t start, std::uint32_t end);

// An assignment or declaration whose source is a tracked name.
struct AssignmentMatch {
  std::string name;    // the new name: the target's text (a pattern's text when approximate)
  std::string source;  // the source side's text
  std::uint32_t line = 0;
  bool approximate = false;  // destructuring: the value is somewhere inside the pattern
};
std::optional<AssignmentMatch> match_assignment(TSNode node, std::string_view source,
                                                const std::vector<std::string>& tracked);

}  // namespace qor::callgraph
