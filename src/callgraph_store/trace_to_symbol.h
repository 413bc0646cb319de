// The shortest chain of calls from one symbol to a symbol of a given name (optionally in a given
// file), breadth first over the store's call edges, and the checks of that target before the
// search starts.
//
// Reads the store through its queries, each under the store's lock; the target checks look at the
// file system only. Any thread that may use the store.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "callgraph_store/error.h"
#include "callgraph_store/queries.h"
#include "callgraph_store/store.h"
#include "support/protocol.h"

namespace qor::callgraph_store {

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
tl::expected<TraceToSymbolResult, CallgraphStoreError> find_path(CallgraphStore& store, std::string_view file,
                                                                 std::string_view symbol, std::string_view target,
                                                                 const std::optional<std::filesystem::path>& to_file,
                                                                 std::uint32_t depth);

// "to_file_not_found" when `to_file` (as the request wrote it, joined to the root when relative)
// does not exist.
std::optional<protocol::BridgeResponse> refuse_missing_to_file(std::string_view request_id, std::string_view to_file,
                                                               const std::optional<std::filesystem::path>& root);

// The target the search is to reach, among the files that define its name: with `to_file` (and
// `given_to_file`, the same as the request wrote it) one of them must be that file
// ("target_symbol_not_in_file"); without, exactly one file may define it ("target_symbol_not_found",
// "ambiguous_target"). Refusals that concern several files list them.
std::optional<protocol::BridgeResponse> refuse_target(std::string_view request_id, std::string_view target,
                                                      const std::vector<TargetCandidate>& candidates,
                                                      const std::optional<std::filesystem::path>& root,
                                                      const std::optional<std::filesystem::path>& to_file,
                                                      std::string_view given_to_file);

// Whether a candidate's file is `to_file`, both taken against the root when relative.
bool to_file_defines_target(const std::vector<TargetCandidate>& candidates,
                            const std::optional<std::filesystem::path>& root, const std::filesystem::path& to_file);

nlohmann::json candidates_json(const std::vector<TargetCandidate>& candidates);

}  // namespace qor::callgraph_store
