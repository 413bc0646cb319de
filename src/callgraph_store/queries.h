// The five reads the call-graph commands make of a store: a file's nodes by name, the files that
// define a name, the call edges into a symbol and out of a node, and a node's calls that were never
// resolved. Each takes the store's mutex for its whole run, refuses a store that is not ready, and
// returns owned records; none writes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "callgraph_store/error.h"
#include "callgraph_store/node.h"
#include "callgraph_store/store.h"

namespace qor::callgraph_store {

// One call edge with its two ends: the shape of both callers and callees. Edge lines are stored
// as they were read, without the 1 that node lines gain.
struct CallEdge {
  StoreNode source;
  std::optional<StoreNode> target;  // when the edge names a node that still exists
  std::string target_file;          // store key
  std::string target_symbol;        // scoped name
  std::uint32_t line = 0;
  bool resolved = false;  // the reference's status is exactly "resolved"
  std::uint64_t byte_start = 0;
  std::uint64_t byte_end = 0;
  std::string provenance;  // "treesitter+resolver", "name_match" or "type_match"

  friend bool operator==(const CallEdge&, const CallEdge&) = default;
};
using CallerEdge = CallEdge;
using CalleeEdge = CallEdge;

struct UnresolvedCall {
  StoreNode source;
  std::string name;  // the short name, else the full reference, else empty
  std::optional<std::string> full_ref;
  std::uint32_t line = 0;
  std::uint64_t byte_start = 0;
  std::uint64_t byte_end = 0;

  friend bool operator==(const UnresolvedCall&, const UnresolvedCall&) = default;
};

// One file that defines a name, with the smallest 1-based start line among its matching nodes.
struct TargetCandidate {
  std::string file;
  std::uint32_t line = 0;

  friend bool operator==(const TargetCandidate&, const TargetCandidate&) = default;
};

// A name holding "::" matches scoped names only; any other name also matches a node's own name,
// so "run" finds `run`, `Server::run` and `Client::run`. `file` is relative to the root or absolute.
tl::expected<std::vector<StoreNode>, CallgraphStoreError> nodes_in_file_by_name(CallgraphStore& store,
                                                                                 std::string_view file,
                                                                                 std::string_view name);
// One candidate per file, in file order.
tl::expected<std::vector<TargetCandidate>, CallgraphStoreError> nodes_by_name(CallgraphStore& store,
                                                                               std::string_view name);
// Edges whose source node is gone are left out.
tl::expected<std::vector<CallerEdge>, CallgraphStoreError> callers_of(CallgraphStore& store,
                                                                      std::string_view target_file,
                                                                      std::string_view target_symbol);
tl::expected<std::vector<CalleeEdge>, CallgraphStoreError> callees_of(CallgraphStore& store, const StoreNode& source);
// Calls of the node left unresolved and without a heuristic edge.
tl::expected<std::vector<UnresolvedCall>, CallgraphStoreError> unresolved_calls_of(CallgraphStore& store,
                                                                                   const StoreNode& source);

}  // namespace qor::callgraph_store
