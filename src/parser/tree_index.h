// Parents, previous siblings and scope chains of the nodes of one syntax tree, found in one walk.
//
// The tree-sitter runtime answers ts_node_parent (and with it ts_node_prev_sibling) by descending
// from the root: O(depth) a call. An extractor that climbs from every symbol towards the root then
// costs O(symbols x depth^2), and a file of a few thousand nested scopes never finishes. One
// pre-order walk with a tree cursor records what those climbs ask; afterwards a parent or a
// sibling costs one hash look-up, and a scope chain is shared with the scope that opened it.
//
// Built once per extraction (O(nodes) time and memory), then read-only: safe to read from
// several threads, not to build concurrently with reading.
#pragma once

#include <tree_sitter/api.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "parser/scope_chain.h"

namespace qor::parser {

class TreeIndex {
 public:
  // The scope a node opens for the nodes below it (a class, a namespace, a package...), told by
  // the node and its parent (null for the root); absent for every node that opens none.
  using ScopeName = std::function<std::optional<std::string>(TSNode node, TSNode parent)>;

  // Called for every node of the walk that builds the index, in pre-order, with its depth (0 for
  // the root): a caller that needs a look at every node gets it without a walk of its own.
  using NodeVisit = std::function<void(TSNode node, std::uint32_t depth)>;

  explicit TreeIndex(TSNode root, const ScopeName& scope_name = {}, const NodeVisit& also = {});
  // The tables of an index dropped on a thread serve the next one built there (up to a bound):
  // extraction on a pool worker builds one per file, and would otherwise allocate and fault in
  // two large blocks every time.
  ~TreeIndex();
  TreeIndex(const TreeIndex&) = default;
  TreeIndex(TreeIndex&&) noexcept = default;
  TreeIndex& operator=(const TreeIndex&) = default;
  TreeIndex& operator=(TreeIndex&&) noexcept = default;

  // The node's parent; the null node for the root and for a node not below the indexed root.
  TSNode parent(TSNode node) const;
  // The sibling just before the node, anonymous ones included (what ts_node_prev_sibling gives).
  TSNode prev_sibling(TSNode node) const;
  // The names of the scopes the node's ancestors open (never the node's own), outermost first.
  ScopeChain scope_chain(TSNode node) const;

 private:
  static constexpr std::uint32_t kNone = 0xffffffffu;
  struct Entry {
    TSNode node;
    std::uint32_t parent;
    std::uint32_t prev;
    std::uint32_t scope;  // the innermost scope opened above the node
    std::uint32_t opens;  // the scope the node opens for its descendants
  };
  struct Scope {
    ScopeChain chain;  // the names of this scope and the ones around it, outermost first
  };
  struct Spare;
  static Spare& spare();
  std::optional<std::uint32_t> find(TSNode node) const;
  void add_id(const void* id, std::uint32_t index);

  std::vector<Entry> entries_;
  // Node id -> entry, open addressing over a power-of-two table at most half full: one block for
  // the whole tree rather than an allocation per node. kNone marks a free slot.
  std::vector<std::uint32_t> slots_;
  std::size_t mask_ = 0;
  std::vector<Scope> scopes_;
};

}  // namespace qor::parser
