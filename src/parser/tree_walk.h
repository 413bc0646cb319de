// The one walk over a syntax tree: pre-order with a tree cursor, the entered nodes kept on the
// heap, so a generated or hostile file nested a hundred thousand levels deep costs memory, not
// stack. Whatever visits the nodes below a node walks through here: symbol extraction, call
// extraction, the extraction analysis, the import handlers, a symbol move and the structural
// matcher.
//
// Header only. A walk keeps no state beyond its own call and only reads the tree: any thread.
#pragma once

#include <tree_sitter/api.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

namespace qor::parser {

// How deep the call and type walks go. Deeper nodes are ignored rather than followed: such trees
// come from generated or hostile files, never from code a caller wants answers about.
inline constexpr std::uint32_t kMaxWalkDepth = 1500;

// What a visit answers about the node it was given.
enum class Walk : std::uint8_t {
  Descend,       // its children are visited next
  SkipChildren,  // its children are passed over
  SkipSiblings,  // its children and its later siblings are passed over: the walk goes on after its parent
  Stop,          // the whole walk ends
};

// A byte range [from, to).
struct WalkSpan {
  std::uint32_t from;
  std::uint32_t to;
  bool overlaps(TSNode node) const { return from < ts_node_end_byte(node) && ts_node_start_byte(node) < to; }
};

struct WalkOptions {
  // Nodes at this depth or deeper (the start node is at depth 0) are never visited.
  std::uint32_t max_depth = std::numeric_limits<std::uint32_t>::max();
  // With a span, only nodes that overlap it are visited, and children left of it are passed over
  // without a look.
  std::optional<WalkSpan> span{};
  // Handed to the visit of the start node as its parent; the null node when the caller does not
  // know it.
  TSNode start_parent{};
};

// Where a visited node stands in the walk.
struct WalkPlace {
  TSNode parent;        // options.start_parent for the start node
  std::uint32_t depth;  // 0 for the start node
};

// Visits `start` and its descendants in document order, a node before its children.
// `visit(node, place)` answers a Walk step. A node is entered when its visit answered Descend and
// its children's depth stays below options.max_depth; `leave(node)` runs for every entered node
// once its descendants are done (never after Stop). A null start visits nothing. Returns false
// when a visit stopped the walk.
template <class Visit, class Leave>
bool walk_tree(TSNode start, const WalkOptions& options, Visit&& visit, Leave&& leave) {
  const std::optional<WalkSpan>& span = options.span;
  if (ts_node_is_null(start) || options.max_depth == 0 || (span && !span->overlaps(start))) return true;
  const Walk first = visit(start, WalkPlace{options.start_parent, 0});
  if (first == Walk::Stop) return false;
  if (first != Walk::Descend || options.max_depth == 1) return true;

  TSTreeCursor cursor = ts_tree_cursor_new(start);
  std::vector<TSNode> path{start};  // entered nodes; the cursor stands on the last or on a child of it
  bool down = true;                 // next: the first child of path.back(), else the next sibling
  bool finished = true;
  while (!path.empty()) {
    bool moved = down ? (span ? ts_tree_cursor_goto_first_child_for_byte(&cursor, span->from) >= 0
                              : ts_tree_cursor_goto_first_child(&cursor))
                      : ts_tree_cursor_goto_next_sibling(&cursor);
    if (moved) {
      const TSNode node = ts_tree_cursor_current_node(&cursor);
      if (span && ts_node_start_byte(node) >= span->to) {
        moved = false;  // no later sibling can overlap either
      } else if (span && !span->overlaps(node)) {
        down = false;  // an empty node at the span's start
        continue;
      } else {
        const auto depth = static_cast<std::uint32_t>(path.size());
        const Walk step = visit(node, WalkPlace{path.back(), depth});
        if (step == Walk::Stop) {
          finished = false;
          break;
        }
        if (step != Walk::SkipSiblings) {
          down = step == Walk::Descend && depth + 1 < options.max_depth;
          if (down) path.push_back(node);
          continue;
        }
      }
    }
    // path.back() has no (further) child to visit: the cursor returns to it, and it is done.
    if (!ts_node_eq(ts_tree_cursor_current_node(&cursor), path.back())) ts_tree_cursor_goto_parent(&cursor);
    leave(path.back());
    path.pop_back();
    down = false;
  }
  ts_tree_cursor_delete(&cursor);
  return finished;
}

template <class Visit>
bool walk_tree(TSNode start, const WalkOptions& options, Visit&& visit) {
  return walk_tree(start, options, std::forward<Visit>(visit), [](TSNode) {});
}

// The walk for visits that need only the depth: visit(node, depth) answers a Walk step; nodes at
// `max_depth` or deeper are never visited.
template <class Visit>
void walk_preorder(TSNode root, std::uint32_t max_depth, Visit&& visit) {
  WalkOptions options;
  options.max_depth = max_depth;
  walk_tree(root, options, [&](TSNode node, const WalkPlace& at) { return visit(node, at.depth); });
}

}  // namespace qor::parser
