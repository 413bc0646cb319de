// A pre-order walk of a syntax tree with a tree cursor: no recursion, so a generated file nested
// a hundred thousand levels deep costs no stack, and nodes below a depth bound are never visited.
// Header only; any thread.
#pragma once

#include <tree_sitter/api.h>

#include <cstdint>

namespace qor::calls {

// How deep the call and type walks go. Deeper nodes are ignored rather than followed: such trees
// come from generated or hostile files, never from code a caller wants answers about.
inline constexpr std::uint32_t kMaxWalkDepth = 1500;

// SkipSiblings leaves out the node's children and its later siblings: the walk goes on after its
// parent (and ends when the node is the root or one of its children).
enum class Walk { Descend, SkipChildren, SkipSiblings, Stop };

// Calls visit(node, depth) for `root` (depth 0) and its descendants, a node before its children,
// children in order. Children of a node are visited only when visit answered Descend and their
// depth stays below `max_depth`; Stop ends the whole walk.
template <class Visit>
void walk_preorder(TSNode root, std::uint32_t max_depth, Visit&& visit) {
  if (max_depth == 0) return;
  TSTreeCursor cursor = ts_tree_cursor_new(root);
  std::uint32_t depth = 0;
  for (;;) {
    Walk step = visit(ts_tree_cursor_current_node(&cursor), depth);
    if (step == Walk::Stop) break;
    if (step == Walk::Descend && depth + 1 < max_depth && ts_tree_cursor_goto_first_child(&cursor)) {
      ++depth;
      continue;
    }
    if (step == Walk::SkipSiblings) {
      if (depth == 0) break;
      ts_tree_cursor_goto_parent(&cursor);
      --depth;
    }
    // Climb until a node has a next sibling; the root's siblings are not part of the walk.
    bool done = false;
    for (;;) {
      if (depth == 0) {
        done = true;
        break;
      }
      if (ts_tree_cursor_goto_next_sibling(&cursor)) break;
      ts_tree_cursor_goto_parent(&cursor);
      --depth;
    }
    if (done) break;
  }
  ts_tree_cursor_delete(&cursor);
}

}  // namespace qor::calls
