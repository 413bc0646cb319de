// trace_to_symbol: the shortest chain of calls from one symbol to a symbol of a given name
// (optionally in a given file), breadth first over the store's call edges.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "commands/callgraph_store_adapter.h"
#include "support/protocol.h"

namespace qor::context {
class AppContext;
}

namespace qor::commands::trace_to_symbol {

struct SymbolPathHop {
  std::string symbol;
  std::string file;
  std::uint32_t line = 0;
  std::string provenance;  // of the call that reached this hop; empty on the first
};

struct TraceToSymbolResult {
  std::optional<std::vector<SymbolPathHop>> path;
  bool complete = false;
  std::optional<std::string> reason;  // "no_path_found" or "max_depth_exhausted"

  nlohmann::json to_json() const;
};

// Depth 0 searches with 10.
tl::expected<TraceToSymbolResult, callgraph_store::CallgraphStoreError> find_path(
    callgraph_store::CallgraphStore& store, std::string_view file, std::string_view symbol, std::string_view target,
    const std::optional<std::filesystem::path>& to_file, std::uint32_t depth);

// Whether a candidate's file is `to_file`, both taken against the root when relative.
bool to_file_defines_target(const std::vector<callgraph_store::TargetCandidate>& candidates,
                            const std::optional<std::filesystem::path>& root, const std::filesystem::path& to_file);

nlohmann::json candidates_json(const std::vector<callgraph_store::TargetCandidate>& candidates);

// The path of `toFile` is checked like `file` before its existence, so a missing file outside the
// root answers the same path error as an existing one; a missing file inside the root answers
// "to_file_not_found" before the store is asked.
protocol::BridgeResponse handle(const protocol::RawRequest& req, context::AppContext& ctx);

}  // namespace qor::commands::trace_to_symbol
