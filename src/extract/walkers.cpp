/*
 * Answers questions about a byte range or an offset in a parsed tree by two kinds of movement.
 * Offset lookups go down one path, child by child, and keep the last function met; range lookups
 * run a lambda over the nodes that overlap the range and append to the caller's container or set a
 * captured result. Overlap is weaker than containment, so the range lambdas test containment
 * themselves before they take a node. No state outlives a call, and the containers passed in are
 * added to, never cleared, so one container can gather the results of several calls.
 */
#include "extract/walkers.h"

#include <algorithm>

#include "extract/binders.h"
#include "extract/nodes.h"
#include "parser/tree_walk.h"
#include "support/text.h"

namespace qor::extract {

using detail::field;
using detail::is_kind;
using detail::kind_of;
using detail::lies_inside;
using detail::same_node;
using parser::LangId;
using parser::Walk;

namespace {

// The walk over what of `node` overlaps [from, to), the node handed its real parent.
parser::WalkOptions within(TSNode node, std::uint32_t from, std::uint32_t to) {
  // The start node's real parent is looked up here because the lambdas judge a node by its parent;
  // without it, a walk that begins on the `b` of `a.b` would take that property for a variable.
  return {.span = parser::WalkSpan{from, to}, .start_parent = ts_node_parent(node)};
}

bool is_python(LangId lang) { return lang == LangId::Python; }

// The union of the Python and JavaScript-family kinds, for callers that have no language at hand,
// such as find_return_expression.
bool is_any_function_kind(std::string_view kind) {
  return kind == "function_definition" || kind == "lambda" || kind == "arrow_function" ||
         kind == "method_definition" || kind == "function_expression" || kind == "function_declaration" ||
         kind == "generator_function" || kind == "generator_function_declaration";
}

// The offset must fall in this very declarator, end excluded. In `const f = () => 2` the
// declarator covers bytes 6 to 16, so offset 6 on `f` matches and offset 0 on `const` does not.
bool declares_function_value(TSNode declarator, std::uint32_t offset) {
  if (!is_kind(declarator, "variable_declarator")) return false;
  if (ts_node_start_byte(declarator) > offset || offset >= ts_node_end_byte(declarator)) return false;
  TSNode value = field(declarator, "value");
  return !ts_node_is_null(value) && (is_kind(value, "arrow_function") || is_kind(value, "function_expression"));
}

// Python accepts only `function_definition` here, so an offset inside a lambda resolves to the
// `def` around it, although is_function_node counts a lambda as a function.
bool encloses(TSNode node, std::uint32_t offset, LangId lang, bool declarations_too) {
  if (ts_node_start_byte(node) > offset || offset >= ts_node_end_byte(node)) return false;
  if (is_python(lang)) return is_kind(node, "function_definition");
  if (is_function_node(node, lang)) return true;
  if (!declarations_too || !is_kind(node, "lexical_declaration")) return false;
  const std::uint32_t count = ts_node_child_count(node);
  for (std::uint32_t i = 0; i < count; ++i)
    if (declares_function_value(ts_node_child(node, i), offset)) return true;
  return false;
}

}  // namespace

// The result is a view into `source` and lives only as long as that text. An end past the text is
// clamped: with 10 bytes of source, a node at [8, 14) gives the last 2.
std::string_view node_text(std::string_view source, TSNode node) {
  const std::uint32_t start = ts_node_start_byte(node);
  const std::uint32_t end = ts_node_end_byte(node);
  // Checked before substr, which throws when the start lies past the end of the text.
  if (start >= source.size() || end <= start) return {};
  return source.substr(start, std::min<std::size_t>(end, source.size()) - start);
}

bool is_function_node(TSNode node, LangId lang) {
  std::string_view kind = kind_of(node);
  if (is_python(lang)) return kind == "function_definition" || kind == "lambda";
  // The shared list holds both languages' kinds, so the two Python ones are taken out again.
  return kind != "function_definition" && kind != "lambda" && is_any_function_kind(kind);
}

namespace detail {
// Takes the parent from the caller because a walk already has it, which saves a parent lookup for
// each identifier.
bool is_member_property_of(TSNode node, TSNode parent, LangId lang) {
  if (ts_node_is_null(parent)) return false;
  if (is_python(lang)) return is_kind(parent, "attribute") && same_node(field(parent, "attribute"), node);
  return is_kind(parent, "member_expression") && same_node(field(parent, "property"), node);
}
}  // namespace detail

bool is_member_property(TSNode node, LangId lang) {
  return detail::is_member_property_of(node, ts_node_parent(node), lang);
}

// A gap between children, such as whitespace, belongs to none of them and gives the null node.
TSNode child_holding(TSNode node, std::uint32_t offset) {
  TSNode found{};
  TSTreeCursor cursor = ts_tree_cursor_new(node);
  if (ts_tree_cursor_goto_first_child_for_byte(&cursor, offset) >= 0) {
    do {
      TSNode child = ts_tree_cursor_current_node(&cursor);
      // The cursor may land on a child that begins after the offset; siblings are in order, so no
      // later one can hold it.
      if (ts_node_start_byte(child) > offset) break;
      if (offset < ts_node_end_byte(child)) {
        found = child;
        break;
      }
    } while (ts_tree_cursor_goto_next_sibling(&cursor));
  }
  ts_tree_cursor_delete(&cursor);
  return found;
}

namespace detail {
// Each match overwrites the one before, so the deepest wins. In `const f = () => 2`, offset 6
// stops at the declaration, while offset 16 goes on to the arrow function and returns that.
std::optional<TSNode> innermost_enclosing(TSNode node, std::uint32_t offset, LangId lang, bool declarations_too) {
  std::optional<TSNode> found;
  TSNode current = node;
  while (!ts_node_is_null(current)) {
    if (encloses(current, offset, lang, declarations_too)) found = current;
    current = child_holding(current, offset);
  }
  return found;
}
}  // namespace detail

std::optional<TSNode> find_enclosing_function(TSNode node, std::uint32_t offset, LangId lang) {
  return detail::innermost_enclosing(node, offset, lang, /*declarations_too=*/true);
}

void collect_declarations(TSNode node, std::string_view source, std::uint32_t from, std::uint32_t to, LangId lang,
                          NameSet& out) {
  detail::for_each_declared_name(node, from, to, lang, [&](TSNode name, TSNode) {
    out.emplace(node_text(source, name));
  });
}

void collect_parameter_names(TSNode parameters_node, std::string_view source, LangId lang, NameSet& out) {
  if (ts_node_is_null(parameters_node)) return;
  // Python's `self` is dropped by its spelling alone, at whatever position it stands; in the
  // JavaScript family it is an ordinary name.
  auto add = [&](TSNode name) {
    std::string_view text = node_text(source, name);
    if (!(is_python(lang) && text == "self")) out.emplace(text);
  };
  // An arrow function's lone unparenthesised parameter is the identifier itself.
  if (is_kind(parameters_node, "identifier")) {
    add(parameters_node);
    return;
  }
  const std::uint32_t count = ts_node_child_count(parameters_node);
  for (std::uint32_t i = 0; i < count; ++i) detail::for_each_bound_name(ts_node_child(parameters_node, i), add);
}

void collect_parameters(TSNode function_node, std::string_view source, LangId lang, NameSet& out) {
  collect_parameter_names(field(function_node, "parameters"), source, lang, out);
  if (is_python(lang)) return;
  // An arrow function written `x => x` keeps its parameter in the field `parameter`, not
  // `parameters`. Both are asked for, since an absent field is a null node and adds nothing.
  collect_parameter_names(field(function_node, "parameter"), source, lang, out);
  // Matters when `function_node` is a `lexical_declaration`, as find_enclosing_function can
  // return: the parameters then sit two levels down, in the value of a declarator.
  const std::uint32_t count = ts_node_child_count(function_node);
  for (std::uint32_t i = 0; i < count; ++i) {
    TSNode child = ts_node_child(function_node, i);
    if (!is_kind(child, "variable_declarator")) continue;
    TSNode value = field(child, "value");
    if (ts_node_is_null(value) || !is_kind(value, "arrow_function")) continue;
    collect_parameter_names(field(value, "parameters"), source, lang, out);
    collect_parameter_names(field(value, "parameter"), source, lang, out);
  }
}

void collect_identifiers(TSNode node, std::string_view source, std::uint32_t from, std::uint32_t to, LangId lang,
                         NameList& out) {
  parser::walk_tree(node, within(node, from, to), [&](TSNode n, const parser::WalkPlace& at) {
    const TSNode parent = at.parent;
    // A shorthand property (`{total}`) reads the variable of its name.
    const bool name = is_kind(n, "identifier") || is_kind(n, "shorthand_property_identifier");
    // An identifier cut by the range's edge overlaps it but is not taken.
    if (name && lies_inside(n, from, to) && !detail::is_member_property_of(n, parent, lang)) {
      out.emplace_back(node_text(source, n));
    }
    return Walk::Descend;
  });
}

bool contains_this_or_self(TSNode node, std::string_view source, std::uint32_t from, std::uint32_t to,
                           LangId lang) {
  bool hit = false;
  parser::walk_tree(node, within(node, from, to), [&](TSNode n, const parser::WalkPlace& at) {
    const TSNode parent = at.parent;
    if (!lies_inside(n, from, to)) return Walk::Descend;
    if (is_python(lang)) {
      if (is_kind(n, "identifier") && node_text(source, n) == "self") {
        // The `self` of a parameter list declares the name and does not use it, so the search goes
        // on into the body.
        if (!ts_node_is_null(parent) && is_kind(parent, "parameters")) return Walk::Descend;
        hit = true;
        return Walk::Stop;
      }
    } else if (is_kind(n, "this")) {
      hit = true;
      return Walk::Stop;
    }
    return Walk::Descend;
  });
  return hit;
}

DeclKind declaration_kind(TSNode declarator) {
  TSNode parent = ts_node_parent(declarator);
  if (ts_node_is_null(parent)) return DeclKind::Const;
  if (is_kind(parent, "variable_declaration")) return DeclKind::Var;
  if (!is_kind(parent, "lexical_declaration")) return DeclKind::Const;
  // The keyword is a child token of the declaration and stands before the declarators, so the scan
  // ends early.
  const std::uint32_t count = ts_node_child_count(parent);
  for (std::uint32_t i = 0; i < count; ++i) {
    TSNode child = ts_node_child(parent, i);
    if (is_kind(child, "const")) return DeclKind::Const;
    if (is_kind(child, "let")) return DeclKind::Let;
  }
  return DeclKind::Const;
}

void collect_assignments(TSNode node, std::string_view source, std::uint32_t from, std::uint32_t to, LangId lang,
                         std::vector<Assignment>& out) {
  // Gives the null node for a target that is not a bare name: `a.b = 1`, `a[0] = 1` and
  // destructuring record nothing.
  auto plain_target = [&](TSNode n) {
    TSNode left = field(n, "left");
    return !ts_node_is_null(left) && is_kind(left, "identifier") && lies_inside(left, from, to) ? left : TSNode{};
  };
  parser::walk_tree(node, within(node, from, to), [&](TSNode n, const parser::WalkPlace&) {
    std::string_view kind = kind_of(n);
    if (is_python(lang)) {
      // An augmented assignment changes the value the code after the range reads, like a plain one.
      if (kind == "assignment" || kind == "augmented_assignment") {
        TSNode left = plain_target(n);
        if (!ts_node_is_null(left)) out.push_back({std::string(node_text(source, left)), DeclKind::Assignment});
      }
    } else if (kind == "variable_declarator") {
      TSNode name = field(n, "name");
      if (!ts_node_is_null(name) && is_kind(name, "identifier") && lies_inside(name, from, to))
        out.push_back({std::string(node_text(source, name)), declaration_kind(n)});
    } else if (kind == "assignment" || kind == "assignment_expression" || kind == "augmented_assignment_expression") {
      TSNode left = plain_target(n);
      if (!ts_node_is_null(left)) out.push_back({std::string(node_text(source, left)), DeclKind::Assignment});
    }
    // Goes on below an assignment too, so `a = b = 1` records `a` and then `b`.
    return Walk::Descend;
  });
}

std::optional<std::string> find_return_expression(TSNode node, std::string_view source, std::uint32_t from,
                                                  std::uint32_t to) {
  std::optional<std::string> found;
  parser::walk_tree(node, within(node, from, to), [&](TSNode n, const parser::WalkPlace&) {
    // A function that begins in the range is not the range's own code: its returns leave it.
    if (ts_node_start_byte(n) >= from && is_any_function_kind(kind_of(n))) return Walk::SkipChildren;
    // A return that is only partly in the range is not taken, but its children are still walked.
    if (!is_kind(n, "return_statement") || !lies_inside(n, from, to)) return Walk::Descend;
    std::string_view text = text::trim_whitespace(node_text(source, n));
    if (text.size() < 6 || text.substr(0, 6) != "return") return Walk::Descend;
    std::string_view rest = text::trim_whitespace(text.substr(6));
    while (!rest.empty() && rest.back() == ';') rest.remove_suffix(1);
    // Trimmed again because removing the semicolon can expose a space: `return x ;` leaves `x ;`,
    // then `x `, then `x`.
    rest = text::trim_whitespace(rest);
    // A bare `return;` has no value, so the walk goes on to a later return that may have one.
    if (rest.empty()) return Walk::Descend;
    found = std::string(rest);
    return Walk::Stop;
  });
  return found;
}

}  // namespace qor::extract
