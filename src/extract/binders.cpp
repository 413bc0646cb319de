/*
 * Finds the names that code binds by walking syntax nodes. One walk goes through a declaration
 * target and reports the identifiers it introduces, turning away from subtrees that only read
 * names. The other goes through a scope, recognizes declaring nodes by language and kind, and
 * passes the target field of assignments, loops and the like to the first walk; functions and
 * classes carry a plain name and are reported directly. Both keep no state and answer through
 * callbacks.
 */
#include "extract/binders.h"

#include "extract/nodes.h"
#include "parser/tree_walk.h"

namespace qor::extract::detail {

using parser::Walk;

namespace {

// Inside a parameter or pattern, only one child holds the bound names; the rest are types,
// defaults and keys.
bool holds_bound_names(TSNode child, TSNode parent) {
  std::string_view kind = kind_of(parent);
  // In `def f(a=b)` both `a` and `b` are identifiers under one parent; without this test the
  // default `b` would be reported as bound.
  if (kind == "default_parameter" || kind == "typed_default_parameter") return same_node(field(parent, "name"), child);
  if (kind == "assignment_pattern" || kind == "object_assignment_pattern")
    return same_node(field(parent, "left"), child);
  if (kind == "required_parameter" || kind == "optional_parameter") return same_node(field(parent, "pattern"), child);
  // `{a: b}` binds `b`; the key `a` only says which property is read.
  if (kind == "pair_pattern") return same_node(field(parent, "value"), child);
  return true;
}

bool binds_nothing(std::string_view kind) {
  return kind == "attribute" || kind == "subscript" || kind == "member_expression" ||
         kind == "subscript_expression" || kind == "type" || kind == "type_annotation" || kind == "call" ||
         kind == "call_expression";
}

}  // namespace

void for_each_bound_name(TSNode target, const std::function<void(TSNode)>& bound) {
  parser::walk_tree(target, {}, [&](TSNode n, const parser::WalkPlace& at) {
    const TSNode parent = at.parent;
    if (!ts_node_is_null(parent) && !holds_bound_names(n, parent)) return Walk::SkipChildren;
    std::string_view kind = kind_of(n);
    if (kind == "identifier" || kind == "shorthand_property_identifier_pattern") {
      bound(n);
      return Walk::SkipChildren;
    }
    // Stopping here keeps the target `a[i], b` from reporting `a` and `i`, which it only reads;
    // `b` alone is bound.
    return binds_nothing(kind) ? Walk::SkipChildren : Walk::Descend;
  });
}

void for_each_declared_name(TSNode node, std::uint32_t from, std::uint32_t to,
                            parser::LangId lang, const std::function<void(TSNode, TSNode)>& declared) {
  const bool python = lang == parser::LangId::Python;
  auto bind = [&](TSNode target, TSNode declaring) {
    // Optional parts arrive as the null node: `catch {` has no parameter and so binds nothing.
    if (ts_node_is_null(target)) return;
    for_each_bound_name(target, [&](TSNode name) {
      if (lies_inside(name, from, to)) declared(name, declaring);
    });
  };
  auto name_of = [&](TSNode n) {
    TSNode name = field(n, "name");
    if (!ts_node_is_null(name) && !same_node(n, node) && lies_inside(name, from, to)) declared(name, n);
  };
  parser::walk_tree(node, {.span = parser::WalkSpan{from, to}}, [&](TSNode n, const parser::WalkPlace& at) {
    const TSNode parent = at.parent;
    std::string_view kind = kind_of(n);
    if (python) {
      if (kind == "assignment" || kind == "for_statement") {
        bind(field(n, "left"), n);
      } else if (kind == "as_pattern" && !ts_node_is_null(parent) &&
                 (is_kind(parent, "with_item") || is_kind(parent, "except_clause"))) {
        bind(field(n, "alias"), n);
      } else if (kind == "except_clause") {
        bind(field(n, "alias"), n);
      } else if (kind == "named_expression") {
        bind(field(n, "name"), n);
      } else if (kind == "function_definition" || kind == "class_definition") {
        name_of(n);
      }
    } else if (kind == "variable_declarator") {
      bind(field(n, "name"), n);
    } else if (kind == "for_in_statement") {
      // `for (x of xs)` assigns an existing name; only a head with a keyword declares.
      if (!ts_node_is_null(field(n, "kind"))) bind(field(n, "left"), n);
    } else if (kind == "catch_clause") {
      bind(field(n, "parameter"), n);
    } else if (kind == "function_declaration" || kind == "generator_function_declaration" ||
               kind == "class_declaration" || kind == "abstract_class_declaration") {
      name_of(n);
    }
    // Descending even below a match finds nested declarations: in Python `a = b = 1` the right
    // side is itself an assignment, which yields `b`. Bodies of nested functions are entered too,
    // so a caller that cares about scope must look at the declaring node.
    return Walk::Descend;
  });
}

}  // namespace qor::extract::detail
