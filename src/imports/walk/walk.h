// Walks over a whole syntax subtree with a tree cursor instead of recursion, for the handlers that
// look for imports at any depth: a file nested 100,000 levels deep must not overflow the stack.
#pragma once

#include <tree_sitter/api.h>

#include <cstddef>
#include <string_view>
#include <vector>

#include "imports/mod/model.h"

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

// Where a word occurs in a source text. A node whose text holds no occurrence cannot hold a node
// that always spells that word (a C# `using` directive, a Kotlin `import` header), so a walk
// passes over it: in most files that skips nearly the whole tree (the bodies of functions and
// classes), which a walk into every node would otherwise spend as much time on as a fifth of the
// parse.
class WordOffsets {
 public:
  WordOffsets(std::string_view source, std::string_view word);
  // Whether an occurrence lies wholly inside [start, end).
  bool within(std::size_t start, std::size_t end) const;
  bool within(TSNode node) const { return within(ts_node_start_byte(node), ts_node_end_byte(node)); }

 private:
  std::size_t size_;
  std::vector<std::size_t> offsets_;  // ascending
};

// Whether a comment lies anywhere below `node` (grammars name them "comment", "line_comment",
// "block_comment"...). Printing such a statement again from the model would drop the comment.
bool has_comment(TSNode node);

// Fills the statement's raw text and range from its node, and marks it not fully recorded when a
// comment lies inside.
void take_node(ImportStatement& st, std::string_view source, TSNode node);

}  // namespace qor::imports::walk
