#include "parser/tree_index.h"

#include <algorithm>

#include "parser/tree_walk.h"

namespace qor::parser {

TreeIndex::TreeIndex(TSNode root, const ScopeName& scope_name) {
  if (ts_node_is_null(root)) return;
  // Every node gets an entry: sized once, the map never rehashes while the tree is walked.
  const std::uint32_t nodes = ts_node_descendant_count(root);
  entries_.reserve(nodes);
  by_id_.reserve(nodes);
  auto add = [&](TSNode node, std::uint32_t parent, std::uint32_t prev) {
    Entry entry{node, parent, prev, kNone, kNone};
    if (parent != kNone) {
      const Entry& up = entries_[parent];
      entry.scope = up.opens != kNone ? up.opens : up.scope;
    }
    if (scope_name) {
      if (auto name = scope_name(node, parent == kNone ? TSNode{} : entries_[parent].node)) {
        const ScopeChain& outer = entry.scope == kNone ? ScopeChain() : scopes_[entry.scope].chain;
        scopes_.push_back(Scope{outer.extended(std::move(*name))});
        entry.opens = static_cast<std::uint32_t>(scopes_.size() - 1);
      }
    }
    entries_.push_back(entry);
    const auto index = static_cast<std::uint32_t>(entries_.size() - 1);
    by_id_.emplace(node.id, index);
    return index;
  };

  std::vector<std::uint32_t> path;  // the entries of the entered nodes: the current node's ancestors
  std::uint32_t previous = kNone;   // the last finished child of path.back()
  walk_tree(
      root, {},
      [&](TSNode node, const WalkPlace&) {
        path.push_back(add(node, path.empty() ? kNone : path.back(), previous));
        previous = kNone;
        return Walk::Descend;
      },
      [&](TSNode) {
        previous = path.back();
        path.pop_back();
      });
}

std::optional<std::uint32_t> TreeIndex::find(TSNode node) const {
  if (ts_node_is_null(node)) return std::nullopt;
  auto it = by_id_.find(node.id);
  if (it == by_id_.end()) return std::nullopt;
  return it->second;
}

TSNode TreeIndex::parent(TSNode node) const {
  auto at = find(node);
  if (!at || entries_[*at].parent == kNone) return TSNode{};
  return entries_[entries_[*at].parent].node;
}

TSNode TreeIndex::prev_sibling(TSNode node) const {
  auto at = find(node);
  if (!at || entries_[*at].prev == kNone) return TSNode{};
  return entries_[entries_[*at].prev].node;
}

ScopeChain TreeIndex::scope_chain(TSNode node) const {
  auto at = find(node);
  if (!at || entries_[*at].scope == kNone) return ScopeChain();
  return scopes_[entries_[*at].scope].chain;
}

}  // namespace qor::parser
