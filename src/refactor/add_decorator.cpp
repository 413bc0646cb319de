/*
 * Adds one decorator line above a Python definition found by walking its syntax tree. find_target
 * runs find_definition and hands back either the match or the names the walk gathered, so a caller
 * can report them. A match carries an indentation and two line starts, and decorated_text picks
 * one of the two for its insertion. They are byte offsets, so the text to edit must be the one the
 * tree was parsed from.
 */
#include "refactor/add_decorator.h"

#include <fmt/format.h>

#include "edit/primitives.h"
#include "extract/walkers.h"
#include "parser/tree_walk.h"
#include "refactor/frame.h"

namespace qor::refactor::add_decorator {

namespace {

using refactor::kind_of;
bool is_definition(TSNode node) {
  const std::string_view kind = kind_of(node);
  return kind == "function_definition" || kind == "class_definition";
}

}  // namespace

std::optional<TargetLocation> find_definition(TSNode node, std::string_view source, std::string_view target,
                                              std::vector<std::string>& names) {
  std::optional<TargetLocation> found;
  parser::walk_preorder(node, parser::kMaxWalkDepth, [&](TSNode n, std::uint32_t depth) {
    if (depth == 0) return parser::Walk::Descend;
    if (is_definition(n)) {
      TSNode name = refactor::field(n, "name");
      if (ts_node_is_null(name)) return parser::Walk::Descend;
      const std::string_view name_text = extract::node_text(source, name);
      names.emplace_back(name_text);
      if (name_text != target) return parser::Walk::Descend;
      const std::uint32_t start = ts_node_start_byte(n);
      // Without decorators the two places coincide: first and last both hold the start of the
      // definition's line.
      const auto line = static_cast<std::uint32_t>(edit::line_start(source, start));
      found = TargetLocation{std::string(refactor::line_indent(source, start)), line, line};
      return parser::Walk::Stop;
    }
    // The walk reaches this wrapper before the definition inside it, so a decorated match is taken
    // here, where the topmost decorator's line is at hand. On another name the walk descends, and
    // the branch above then lists it.
    if (kind_of(n) == "decorated_definition") {
      for (std::uint32_t i = 0; i < ts_node_child_count(n); ++i) {
        TSNode definition = ts_node_child(n, i);
        if (!is_definition(definition)) continue;
        TSNode name = refactor::field(definition, "name");
        if (ts_node_is_null(name) || extract::node_text(source, name) != target) break;
        const std::uint32_t start = ts_node_start_byte(definition);
        found = TargetLocation{std::string(refactor::line_indent(source, start)),
                               static_cast<std::uint32_t>(edit::line_start(source, ts_node_start_byte(n))),
                               static_cast<std::uint32_t>(edit::line_start(source, start))};
        return parser::Walk::Stop;
      }
    }
    return parser::Walk::Descend;
  });
  return found;
}

std::variant<TargetLocation, std::vector<std::string>> find_target(TSNode root, std::string_view source,
                                                                  std::string_view target) {
  std::vector<std::string> names;
  if (auto found = find_definition(root, source, target, names)) return *found;
  return names;
}

tl::expected<std::string, error::QorError> decorated_text(std::string_view text, const TargetLocation& location,
                                                          std::string_view decorator, bool last) {
  const std::uint32_t at = last ? location.last : location.first;
  // The empty range makes this an insertion: an indent of four spaces and the decorator "cache"
  // give "    @cache" and a newline.
  return edit::replace_byte_range(text, at, at, fmt::format("{}@{}\n", location.indent, decorator));
}

}  // namespace qor::refactor::add_decorator
