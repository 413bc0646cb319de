// Where a call-graph walk starts and where an edge leads: a (file, symbol) resolved to its store
// nodes, overload declarations kept together, and the test of whether a node is the symbol a
// search is after.
//
// The functions that take a store read it through its queries (each under the store's lock); the
// others are pure. Any thread that may use the store.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "callgraph_store/error.h"
#include "callgraph_store/node.h"
#include "callgraph_store/store.h"

namespace qor::callgraph_store {

// The node a walk starts from, with every node of its file sharing its scoped name (overload
// declarations), in (scoped name, start line, end line) order; `node` is the first.
struct ResolvedTarget {
  StoreNode node;
  std::vector<StoreNode> candidates;
};

// A path beginning with "/" as it is, anything else joined to the store's root; canonical when
// that works.
std::filesystem::path absolute_in_root(const CallgraphStore& store, std::string_view path);

// symbol_not_found (with the file's absolute path) or ambiguous_symbol (the scoped names in byte
// order) come back as Extraction errors.
tl::expected<ResolvedTarget, CallgraphStoreError> resolve_target(CallgraphStore& store, std::string_view file,
                                                                 std::string_view symbol);
// Where an edge leads: the target file's nodes with exactly that scoped name, else the edge's own
// target node, else nothing.
tl::expected<std::optional<ResolvedTarget>, CallgraphStoreError> resolve_callee(
    CallgraphStore& store, std::string_view target_file, std::string_view target_symbol,
    std::optional<StoreNode> target_node);

// The scoped name equals the target, or its last "::" segment does; with a key, the file too.
bool node_matches_target(const StoreNode& node, std::string_view target, const std::optional<std::string>& target_key);

}  // namespace qor::callgraph_store
