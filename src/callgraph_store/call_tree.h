// What a symbol calls, as a tree down to a depth: resolved callees expanded, unresolved calls as
// leaves, a call back into a node on the current path cut, and a budget that keeps a hub function
// reached along many paths from multiplying the answer.
//
// Reads the store through its queries, each under the store's lock. Any thread that may use the
// store.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "callgraph_store/error.h"
#include "callgraph_store/store.h"
#include "callgraph_store/targets.h"

namespace qor::callgraph_store {

// One node of `call_tree`'s answer: a resolved node, an unresolved call, or a call whose target
// the store cannot name.
struct CallTreeNode {
  std::string name;
  std::string file;
  std::uint32_t line = 0;
  std::optional<std::string> signature;
  bool resolved = false;
  std::string provenance;  // of the edge the parent calls this node by; empty on the root
  std::vector<CallTreeNode> children;
  bool depth_limited = false;
  std::uint64_t truncated = 0;

  nlohmann::json to_json() const;
};

// A hub function reached along many paths would otherwise be expanded again under each: a node
// whose children would take the answer past this many nodes is built as at the depth limit (its
// calls counted, not listed).
inline constexpr std::uint64_t kMaxCallTreeNodes = 2000;

using OnPath = std::set<std::pair<std::string, std::string>>;

struct CallTreeBudget {
  std::uint64_t nodes = 1;  // in the answer so far, the root included
  std::uint64_t limit = kMaxCallTreeNodes;
};

// Builds a node and its subtree; a call back into a node on the current path is cut.
tl::expected<CallTreeNode, CallgraphStoreError> build_call_tree_node(CallgraphStore& store, const ResolvedTarget& spec,
                                                                     std::uint32_t max_depth, std::uint32_t level,
                                                                     OnPath& on_path, CallTreeBudget& budget);
// Depth 0 gives the root alone.
tl::expected<CallTreeNode, CallgraphStoreError> call_tree_result(CallgraphStore& store, std::string_view path,
                                                                 std::string_view symbol, std::uint32_t depth,
                                                                 std::uint64_t node_limit = kMaxCallTreeNodes);

}  // namespace qor::callgraph_store
