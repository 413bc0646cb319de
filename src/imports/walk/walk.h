// Walks over a whole syntax subtree with a tree cursor instead of recursion, for the handlers that
// look for imports at any depth: a file nested 100,000 levels deep must not overflow the stack.
#pragma once

#include <tree_sitter/api.h>

namespace qor::imports::walk {

// Calls visit(node) for `root` and every node below it, named or not, in document order (parents
// before their children). When visit returns false, the node's children are passed over.
template <class F>
void preorder(TSNode root, F&& visit) {
  if (ts_node_is_null(root)) return;
  TSTreeCursor cursor = ts_tree_cursor_new(root);
  for (;;) {
    if (visit(ts_tree_cursor_current_node(&cursor)) && ts_tree_cursor_goto_first_child(&cursor)) continue;
    // The cursor's root has neither siblings nor a parent, so the climb ends there.
    bool moved = false;
    while (!(moved = ts_tree_cursor_goto_next_sibling(&cursor))) {
      if (!ts_tree_cursor_goto_parent(&cursor)) break;
    }
    if (!moved) break;
  }
  ts_tree_cursor_delete(&cursor);
}

// Whether a comment lies anywhere below `node` (grammars name them "comment", "line_comment",
// "block_comment"...). Printing such a statement again from the model would drop the comment.
bool has_comment(TSNode node);

}  // namespace qor::imports::walk
