// The one tree walk of the extract module: pre-order with a tree cursor and the path kept on the
// heap, so a tree nested 100,000 deep costs memory, not stack. Internal to src/extract.
#pragma once

#include <tree_sitter/api.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace qor::extract::detail {

enum class Step { Descend, Skip, Stop };

struct Span {
  std::uint32_t from;
  std::uint32_t to;
  bool overlaps(TSNode node) const { return from < ts_node_end_byte(node) && ts_node_start_byte(node) < to; }
};

inline bool lies_inside(TSNode node, std::uint32_t from, std::uint32_t to) {
  return ts_node_start_byte(node) >= from && ts_node_end_byte(node) <= to;
}

inline std::string_view kind_of(TSNode node) {
  const char* type = ts_node_type(node);
  return type ? std::string_view(type) : std::string_view();
}

inline bool is_kind(TSNode node, std::string_view kind) { return kind_of(node) == kind; }

inline bool same_node(TSNode a, TSNode b) { return !ts_node_is_null(a) && !ts_node_is_null(b) && ts_node_eq(a, b); }

inline TSNode field(TSNode node, std::string_view name) {
  return ts_node_child_by_field_name(node, name.data(), static_cast<std::uint32_t>(name.size()));
}

// Visits `start` and its descendants in document order. `visit(node, parent)` says whether to go
// into the node's children, pass over them, or end the whole walk; `leave(node)` runs once a
// node whose children were entered is done with. With a span, only nodes that overlap it are
// visited, and children left of it are passed over without a look. `start_parent` is handed to
// the visit of `start` (the null node when the caller does not know it). Returns false when a
// visit stopped the walk.
template <class Visit, class Leave>
bool walk(TSNode start, TSNode start_parent, std::optional<Span> span, Visit&& visit, Leave&& leave) {
  if (ts_node_is_null(start) || (span && !span->overlaps(start))) return true;
  Step first = visit(start, start_parent);
  if (first == Step::Stop) return false;
  if (first == Step::Skip) return true;

  TSTreeCursor cursor = ts_tree_cursor_new(start);
  std::vector<TSNode> path{start};  // entered nodes; the cursor stands on the last or on a child of it
  bool down = true;                 // next: the first child of path.back(), else the next sibling
  bool finished = true;
  while (!path.empty()) {
    bool moved = down ? (span ? ts_tree_cursor_goto_first_child_for_byte(&cursor, span->from) >= 0
                              : ts_tree_cursor_goto_first_child(&cursor))
                      : ts_tree_cursor_goto_next_sibling(&cursor);
    if (moved) {
      TSNode node = ts_tree_cursor_current_node(&cursor);
      if (span && ts_node_start_byte(node) >= span->to) {
        moved = false;  // no later sibling can overlap either
      } else if (span && !span->overlaps(node)) {
        down = false;  // an empty node at the span's start
        continue;
      } else {
        Step step = visit(node, path.back());
        if (step == Step::Stop) {
          finished = false;
          break;
        }
        down = step == Step::Descend;
        if (down) path.push_back(node);
        continue;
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
bool walk(TSNode start, TSNode start_parent, std::optional<Span> span, Visit&& visit) {
  return walk(start, start_parent, span, std::forward<Visit>(visit), [](TSNode) {});
}

}  // namespace qor::extract::detail
