#include "parser/tree_index.h"

#include <algorithm>

namespace qor::parser {

TreeIndex::TreeIndex(TSNode root, const ScopeName& scope_name) {
  if (ts_node_is_null(root)) return;
  auto add = [&](TSNode node, std::uint32_t parent, std::uint32_t prev) {
    Entry entry{node, parent, prev, kNone, kNone};
    if (parent != kNone) {
      const Entry& up = entries_[parent];
      entry.scope = up.opens != kNone ? up.opens : up.scope;
    }
    if (scope_name) {
      if (auto name = scope_name(node, parent == kNone ? TSNode{} : entries_[parent].node)) {
        scopes_.push_back(Scope{std::move(*name), entry.scope});
        entry.opens = static_cast<std::uint32_t>(scopes_.size() - 1);
      }
    }
    entries_.push_back(entry);
    const auto index = static_cast<std::uint32_t>(entries_.size() - 1);
    by_id_.emplace(node.id, index);
    return index;
  };

  TSTreeCursor cursor = ts_tree_cursor_new(root);
  std::vector<std::uint32_t> path{add(root, kNone, kNone)};  // the current node and its ancestors
  for (;;) {
    if (ts_tree_cursor_goto_first_child(&cursor)) {
      path.push_back(add(ts_tree_cursor_current_node(&cursor), path.back(), kNone));
      continue;
    }
    // A node without children: on to the next sibling of it or of its nearest ancestor.
    bool more = false;
    while (!more) {
      const std::uint32_t finished = path.back();
      path.pop_back();
      if (path.empty()) break;
      if (ts_tree_cursor_goto_next_sibling(&cursor)) {
        path.push_back(add(ts_tree_cursor_current_node(&cursor), path.back(), finished));
        more = true;
      } else {
        ts_tree_cursor_goto_parent(&cursor);
      }
    }
    if (!more) break;
  }
  ts_tree_cursor_delete(&cursor);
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

std::vector<std::string> TreeIndex::scope_chain(TSNode node) const {
  std::vector<std::string> chain;
  auto at = find(node);
  if (!at) return chain;
  for (std::uint32_t s = entries_[*at].scope; s != kNone; s = scopes_[s].outer) chain.push_back(scopes_[s].name);
  std::reverse(chain.begin(), chain.end());
  return chain;
}

}  // namespace qor::parser
