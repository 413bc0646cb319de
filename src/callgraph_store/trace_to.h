// Every call path from an entry point of the project down to a symbol, searched backwards through
// its callers, depth first, within bounds that keep the exponential number of paths on dense code
// in check.
//
// Reads the store through its queries, each under the store's lock. Any thread that may use the
// store.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "callgraph_store/error.h"
#include "callgraph_store/node.h"
#include "callgraph_store/store.h"

namespace qor::callgraph_store {

struct TraceHop {
  StoreNode node;
  std::string provenance;  // of the call from the previous hop into this one; empty on the first
  bool is_entry_point = false;
};

struct TraceToResult {
  std::string target_symbol;
  std::string target_file;
  std::vector<std::vector<TraceHop>> paths;  // entry point first
  std::uint64_t entry_points_found = 0;
  bool max_depth_reached = false;
  std::uint64_t truncated_paths = 0;
  std::optional<std::string> note;  // callers_note

  nlohmann::json to_json() const;
};

// The search enumerates paths, which grow exponentially on dense code: it stops (and reports
// `max_depth_reached`) after this many found or this many expanded paths.
struct TraceToBounds {
  std::uint64_t found = 1000;
  std::uint64_t expanded = 10000;
};

// Depth 0 searches with 10.
tl::expected<TraceToResult, CallgraphStoreError> trace_to_result(CallgraphStore& store, std::string_view path,
                                                                 std::string_view symbol, std::uint32_t depth,
                                                                 TraceToBounds bounds = {});

}  // namespace qor::callgraph_store
