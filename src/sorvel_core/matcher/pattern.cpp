/*
 * Compiles pattern source into a tree of owned elements by parsing it with tree-sitter and
 * converting one chosen node. The compile functions differ in how they choose that node: by
 * descending from the root, by byte range inside a wrapped text, or by kind. They then share
 * to_pattern_element, which copies texts and kind ids, so the parsed document may go away once the
 * call returns. Failures travel as PatternError values, and message() turns those into text for
 * people.
 */
#include "sorvel_core/matcher/pattern.h"

#include <fmt/format.h>

#include <cstring>

#include "parser/tree_walk.h"

namespace qor::sorvel_core {

std::string PatternError::message() const {
  switch (kind) {
    case Kind::ParseFailed:
      return fmt::format("Fails to parse the pattern query: `{}`", first);
    case Kind::NoRoot:
      return fmt::format("No AST root is detected. Please check the pattern source `{}`.", first);
    case Kind::MultipleRoots:
      return fmt::format("Multiple AST nodes are detected. Please check the pattern source `{}`.", first);
    case Kind::InvalidSelectorKind:
      return fmt::format("Kind `{}` is invalid.", first);
    case Kind::SelectorNotFound:
      return fmt::format("Fails to create Contextual pattern: selector `{}` matches no node in the context `{}`.",
                         first, second);
    case Kind::TooDeep:
      return fmt::format("The pattern nests deeper than {} levels. Please simplify the pattern source.", first);
    case Kind::Unreadable:
      // The arguments go in reverse here: second holds the place that does not parse, first the
      // whole pattern.
      return fmt::format("The pattern is not complete code of the language: it does not parse at `{}` in `{}`. Write "
                         "one whole expression, statement or declaration, with $A where one node may stand and "
                         "$$$ where any number may.",
                         second, first);
  }
  // Reached only by a value outside the enum. With no default case above, a compiler can warn when
  // a new Kind has no text.
  return {};
}

bool is_single_node(TSNode node) {
  const std::uint32_t n = ts_node_child_count(node);
  if (n == 1) return true;
  if (n != 2) return false;
  // A MISSING token is one the parser inserted to recover, such as an absent terminator, so the
  // pattern's author did not write it and it must not make the pattern look like two nodes.
  TSNode second = ts_node_child(node, 1);
  const char* type = ts_node_type(second);
  return ts_node_is_missing(second) || type == nullptr || *type == '\0';
}

// Walks the parse depth first, each frame carrying the slot its node is to fill. Frames pop in
// reverse sibling order, which does not matter because each writes only to its own slot.
tl::expected<PatternElement, PatternError> to_pattern_element(const DocNode& top, std::string_view meta_var_char,
                                                              std::uint32_t end_limit) {
  // Explicit stack, and the depth bound checked before a level is built: the parse of a pattern
  // may be far deeper than what matching and destroying the compiled tree can recurse through.
  struct Frame {
    TSNode node;
    PatternElement* out;
    std::size_t depth;
  };
  // The ";" behind a meta-variable the grammar could not read as a statement ends that statement: the
  // meta-variable stands for whole statements, terminators included.
  auto terminates_var = [&](TSNode child) {
    const TSNode before = ts_node_prev_sibling(child);
    // For an ERROR node reading `$$$` followed by `;`, the `;` is dropped and only the ellipsis
    // remains. Behind any other node the `;` is kept and has to match.
    return !ts_node_is_null(before) && ts_node_is_error(before) && DocNode{child, top.doc}.text() == ";" &&
           parse_meta_var(DocNode{before, top.doc}.text(), meta_var_char);
  };
  // Both passes over the children below use this one test. They must agree, or the slots counted
  // in the first would not fit the nodes stored in the second.
  auto kept = [&](TSNode child) {
    return !ts_node_is_missing(child) && ts_node_start_byte(child) < end_limit && !terminates_var(child);
  };
  PatternElement result;
  std::vector<Frame> stack{{top.node, &result, 1}};
  while (!stack.empty()) {
    Frame f = stack.back();
    stack.pop_back();
    // The root has depth 1, so a node at depth 500 is accepted and one at 501 is refused, even
    // when it is only a leaf or a meta-variable.
    if (f.depth > kMaxPatternDepth)
      return tl::unexpected(PatternError{PatternError::Kind::TooDeep, std::to_string(kMaxPatternDepth), {}});
    const DocNode node{f.node, top.doc};
    // Tested before the children are looked at: when a grammar wraps `$A` in several nodes of the
    // same text, the outermost becomes the meta-variable and the inner ones are never visited.
    if (auto mv = parse_meta_var(node.text(), meta_var_char)) {
      f.out->value = std::move(*mv);
      continue;
    }
    const std::uint32_t n = ts_node_child_count(f.node);
    if (n == 0) {
      // The text is copied because node.text() views the document, which the pattern outlives.
      f.out->value = Leaf{std::string(node.text()), node.named(), node.kind()};
      continue;
    }
    // A node that has children stays a Branch even when kept() rejects all of them, leaving an
    // empty list rather than a Leaf.
    f.out->value = Branch{node.kind(), {}};
    auto& children = std::get<Branch>(f.out->value).children;
    TSTreeCursor cursor = ts_tree_cursor_new(f.node);
    if (ts_tree_cursor_goto_first_child(&cursor)) {
      do {
        TSNode child = ts_tree_cursor_current_node(&cursor);
        // Adds a placeholder, which holds a default MetaVar until the child's own frame is popped
        // and overwrites it.
        if (kept(child)) children.push_back({});
      } while (ts_tree_cursor_goto_next_sibling(&cursor));
    }
    // Children are filled after the vector stopped growing, so the pointers stay valid.
    std::size_t i = 0;
    // The first pass left the cursor on the last child, so it goes back to the parent for the
    // second.
    ts_tree_cursor_reset(&cursor, f.node);
    if (ts_tree_cursor_goto_first_child(&cursor)) {
      do {
        TSNode child = ts_tree_cursor_current_node(&cursor);
        if (kept(child)) stack.push_back({child, &children[i++], f.depth + 1});
      } while (ts_tree_cursor_goto_next_sibling(&cursor));
    }
    children.resize(i);
    // The cursor owns memory that must be released by hand, so no return may be added between its
    // creation and this line.
    ts_tree_cursor_delete(&cursor);
  }
  return result;
}

tl::expected<StructuralPattern, PatternError> compile_pattern(std::string_view text, const PatternLanguage& lang) {
  auto doc = parse_source(std::string(text), lang.grammar);
  if (!doc) return tl::unexpected(PatternError{PatternError::Kind::ParseFailed, doc.error(), {}});
  TSNode node = doc->root();
  // An empty root is told apart first, since is_single_node is false for it too and would report
  // it as MultipleRoots.
  if (ts_node_child_count(node) == 0)
    return tl::unexpected(PatternError{PatternError::Kind::NoRoot, std::string(text), {}});
  // Only the root is judged here: two top-level statements are refused. Further down, a node with
  // several children simply ends the descent and becomes the pattern's root, as a call with its
  // function and arguments does.
  if (!is_single_node(node))
    return tl::unexpected(PatternError{PatternError::Kind::MultipleRoots, std::string(text), {}});
  while (is_single_node(node)) node = ts_node_child(node, 0);
  auto root = to_pattern_element({node, &*doc}, lang.meta_var_char);
  if (!root) return tl::unexpected(std::move(root.error()));
  return StructuralPattern{std::move(*root), std::nullopt};
}

// An empty optional means that no node fits the range, while an error inside it means that a node
// was found but could not be converted.
std::optional<tl::expected<StructuralPattern, PatternError>> compile_pattern_at(const SourceDoc& doc,
                                                                                std::uint32_t from, std::uint32_t to,
                                                                                std::uint32_t added_end,
                                                                                std::string_view meta_var_char) {
  TSNode node = ts_node_descendant_for_byte_range(doc.root(), from, to);
  // The node may run past `to`, but only as far as added_end. For `return x` at [10, 18) with a
  // `;` added at 18, the smallest node is the statement [10, 19), which passes when added_end is
  // 19 or more.
  if (ts_node_is_null(node) || ts_node_start_byte(node) != from || ts_node_end_byte(node) > added_end)
    return std::nullopt;
  // Each parent climbed to has the same end as the node it replaces, so the range compared stays
  // fixed. The null test ends the climb at the root, which has no parent.
  auto spans = [&](TSNode n) {
    return !ts_node_is_null(n) && ts_node_start_byte(n) == from && ts_node_end_byte(n) == ts_node_end_byte(node);
  };
  while (spans(ts_node_parent(node))) node = ts_node_parent(node);
  // Children the wrapper added behind the pattern do not count as the node's own.
  auto single_child = [&](TSNode n) -> std::optional<TSNode> {
    std::optional<TSNode> only;
    const std::uint32_t count = ts_node_child_count(n);
    for (std::uint32_t i = 0; i < count; ++i) {
      TSNode c = ts_node_child(n, i);
      const char* type = ts_node_type(c);
      // Unlike is_single_node, this ignores such children at whatever index they stand. In the
      // `return x;` case the `;` starts at 18 and is passed over, but `return` and `x` both count,
      // so the descent stops at the statement.
      if (ts_node_is_missing(c) || ts_node_start_byte(c) >= to || type == nullptr || *type == '\0') continue;
      if (only) return std::nullopt;
      only = c;
    }
    return only;
  };
  while (auto child = single_child(node)) node = *child;
  // Passing `to` as the limit leaves the wrapper's trailing tokens out of the element tree at each
  // level.
  auto root = to_pattern_element({node, &doc}, meta_var_char, to);
  if (!root) return tl::unexpected(std::move(root.error()));
  return StructuralPattern{std::move(*root), std::nullopt};
}

std::string first_parse_error(const SourceDoc& doc) {
  std::string where;
  parser::walk_tree(doc.root(), {}, [&](TSNode n, const parser::WalkPlace&) {
    if (ts_node_is_missing(n)) {
      where = fmt::format("{} (missing)", ts_node_type(n));
      return parser::Walk::Stop;
    }
    if (!ts_node_is_error(n)) return parser::Walk::Descend;
    const std::uint32_t start = ts_node_start_byte(n), end = ts_node_end_byte(n);
    std::string_view text = std::string_view(doc.text()).substr(start, end - start);
    // An error node may cover no text, or begin with a newline, and then the single byte at its
    // start is reported instead. At the very end of the document that is empty as well, and the
    // check after the walk supplies the answer.
    text = text.substr(0, text.find('\n'));
    where = std::string(text.empty() ? std::string_view(doc.text()).substr(start).substr(0, 1) : text);
    return parser::Walk::Stop;
  });
  // A missing token the grammar hides is no child of any node: the text's end is where it is.
  if (where.empty() && ts_node_has_error(doc.root())) where = "the end of the pattern";
  return where;
}

tl::expected<StructuralPattern, PatternError> compile_contextual_pattern(std::string_view context,
                                                                         std::string_view selector,
                                                                         const PatternLanguage& lang) {
  auto doc = parse_source(std::string(context), lang.grammar);
  if (!doc) return tl::unexpected(PatternError{PatternError::Kind::ParseFailed, doc.error(), {}});
  // The last argument asks for named kinds only, so a keyword or punctuation token cannot be a
  // selector. Tree-sitter returns 0 for a name the grammar lacks.
  const std::uint16_t kind = ts_language_symbol_for_name(lang.grammar, selector.data(),
                                                         static_cast<std::uint32_t>(selector.size()), true);
  if (kind == 0) return tl::unexpected(PatternError{PatternError::Kind::InvalidSelectorKind, std::string(selector), {}});
  // The first node of the selector's kind in document order, the root first.
  std::optional<TSNode> found;
  parser::walk_tree(doc->root(), {}, [&](TSNode n, const parser::WalkPlace&) {
    if (ts_node_symbol(n) != kind) return parser::Walk::Descend;
    found = n;
    return parser::Walk::Stop;
  });
  if (!found)
    return tl::unexpected(
        PatternError{PatternError::Kind::SelectorNotFound, std::string(selector), std::string(context)});
  auto root = to_pattern_element({*found, &*doc}, lang.meta_var_char);
  if (!root) return tl::unexpected(std::move(root.error()));
  // The kind is kept beside the root because a selected node whose whole text is `$A` becomes a
  // MetaVar, which carries no kind of its own.
  return StructuralPattern{std::move(*root), kind};
}

}  // namespace qor::sorvel_core
