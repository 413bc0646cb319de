/*
 * Decides whether a name is used freely in a subtree by testing each node that spells it against
 * its ancestors. `has_free_reference` walks down, keeps the path it came by, and turns that path
 * into a nearest-first ancestor list for each match. `declared_or_bound` then drops a match that
 * is itself a declaration or binding, and `shadowed` drops one that a local scope hides; what
 * survives both is a use. Both rest on `walk_pattern`, which finds the identifiers a binding
 * pattern introduces, and on the node kinds of the tree-sitter JavaScript and TypeScript grammars.
 */
#include "move_symbol/free_reference.h"

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <vector>

#include "imports/mod/nodes.h"
#include "imports/walk/walk.h"
#include "parser/tree_walk.h"

namespace qor::move_symbol {

namespace {

using imports::nodes::is;
using imports::nodes::text;
using parser::Walk;

// A field the node lacks comes back as a null node, so callers test for null or pass the result to
// a helper that does.
TSNode field(TSNode node, std::string_view name) {
  return ts_node_child_by_field_name(node, name.data(), static_cast<std::uint32_t>(name.size()));
}

// An anonymous function or class has no `name` field, so its null node matches no name.
bool names(TSNode node, std::string_view source, std::string_view name) {
  return !ts_node_is_null(node) && text(source, node) == name;
}

// Inclusive at both ends, so a node contains itself. Only `outer` may be null.
bool contains(TSNode outer, TSNode inner) {
  return !ts_node_is_null(outer) && ts_node_start_byte(outer) <= ts_node_start_byte(inner) &&
         ts_node_end_byte(inner) <= ts_node_end_byte(outer);
}

bool is_any(TSNode node, std::initializer_list<std::string_view> kinds) {
  const std::string_view kind = ts_node_type(node);
  for (std::string_view k : kinds)
    if (k == kind) return true;
  return false;
}

// The nodes whose names a pattern binds, reached from `pattern`: `on_name` gets every identifier
// it binds and answers whether to stop. Defaults and property keys are never entered.
template <class OnName>
bool walk_pattern(TSNode pattern, OnName&& on_name) {
  // An explicit stack. The branches below may push a null field, which is dropped when it is
  // popped.
  std::vector<TSNode> stack{pattern};
  while (!stack.empty()) {
    const TSNode p = stack.back();
    stack.pop_back();
    if (ts_node_is_null(p)) continue;
    const std::string_view kind = ts_node_type(p);
    if (kind == "identifier" || kind == "shorthand_property_identifier_pattern") {
      if (on_name(p)) return true;
    } else if (kind == "pair_pattern") {
      const TSNode value = field(p, "value");
      // `{ a: b }` binds `b`, so the key is followed only when there is no value.
      stack.push_back(ts_node_is_null(value) ? field(p, "key") : value);
    } else if (kind == "required_parameter" || kind == "optional_parameter") {
      // Only the pattern is followed, so a parameter's type annotation and default value bind
      // nothing.
      stack.push_back(field(p, "pattern"));
    } else if (kind == "assignment_pattern" || kind == "object_assignment_pattern") {
      // `{ a = dflt }` and `a = dflt`: only the left side binds.
      stack.push_back(field(p, "left"));
    } else if (kind == "rest_pattern" || kind == "array_pattern" || kind == "object_pattern" ||
               kind == "formal_parameters" || kind.ends_with("_pattern")) {
      // Children are pushed in source order and then reversed from `mark` up, so the first child
      // is popped first while older entries stay underneath.
      const std::size_t mark = stack.size();
      imports::nodes::for_each_child(p, [&](TSNode child) { stack.push_back(child); });
      std::reverse(stack.begin() + static_cast<std::ptrdiff_t>(mark), stack.end());
    }
  }
  return false;
}

bool is_binding_construct(TSNode node) {
  return is_any(node, {"pair_pattern", "rest_pattern", "array_pattern", "object_pattern", "formal_parameters",
                       "required_parameter", "optional_parameter", "assignment_pattern"});
}

// The occurrence's own declaration or binding, looked for among its ancestors.
// `ancestors`: the occurrence's parent first, the root last.
bool declared_or_bound(TSNode occurrence, std::span<const TSNode> ancestors, NameSpace space, std::string_view source) {
  // The search cannot stop at the parent: in `{ a: [fmt] }` the binding may be recognised from a
  // pattern several levels up.
  for (const TSNode a : ancestors) {
    if (is(a, "import_statement")) return true;
    const bool named_here = same_node(field(a, "name"), occurrence);
    if (named_here && is_any(a, {"class", "class_declaration", "abstract_class_declaration", "enum_declaration"}))
      return true;
    if (space == NameSpace::Value) {
      if (named_here && is_any(a, {"function_declaration", "function_expression", "generator_function",
                                   "generator_function_declaration"}))
        return true;
      // `x => ...`: the lone parameter binds.
      if (is(a, "arrow_function") && same_node(field(a, "parameter"), occurrence)) return true;
      // The test is for this very node, not just its name: in `(a = fmt) => a` the parameters
      // contain `fmt`, but as a default value, so it remains a possible use.
      if (is_binding_construct(a) && pattern_binds_node(a, occurrence, source, text(source, occurrence)))
        return true;
      if (is(a, "catch_clause") && contains(field(a, "parameter"), occurrence) &&
          pattern_binds_node(field(a, "parameter"), occurrence, source, text(source, occurrence)))
        return true;
      // Only the name side binds. In `const x = fmt` the occurrence lies in the value and passes
      // on as a possible use.
      if (is(a, "variable_declarator") && contains(field(a, "name"), occurrence) &&
          pattern_binds_node(field(a, "name"), occurrence, source, text(source, occurrence)))
        return true;
      // `for (const x of xs)`: the loop's own binding.
      if (is(a, "for_in_statement") && !ts_node_is_null(field(a, "kind")) && contains(field(a, "left"), occurrence) &&
          pattern_binds_node(field(a, "left"), occurrence, source, text(source, occurrence)))
        return true;
    } else {
      if (named_here && is_any(a, {"interface_declaration", "type_alias_declaration"})) return true;
      if (is(a, "type_parameter") && named_here) return true;
    }
  }
  return false;
}

// Looks at the block's direct statements, and one level deeper for exports and switch cases. A
// declaration in a nested block does not count here; `shadowed` tests that block on its own when
// it encloses the occurrence. Position is ignored, since a `let` hides the outer name throughout
// its block, even above its own line.
bool block_declares(TSNode block, std::string_view source, std::string_view name, NameSpace space) {
  bool found = false;
  imports::nodes::for_each_child(block, [&](TSNode child) {
    if (found) return;
    if (declaration_binds_name(child, source, name, space)) {
      found = true;
    } else if (is(child, "export_statement") || is(child, "switch_case") || is(child, "switch_default")) {
      // A switch's cases share one scope: a `let` under any case label binds in all of them.
      imports::nodes::for_each_child(child, [&](TSNode inner) {
        found = found || declaration_binds_name(inner, source, name, space);
      });
    }
  });
  return found;
}

bool loop_binds(TSNode loop, TSNode occurrence, std::string_view source, std::string_view name) {
  bool inside = false;
  // An occurrence in none of these parts, such as the iterated expression of a `for...of`, is not
  // treated as hidden by the loop's binding.
  for (std::string_view f : {"condition", "increment", "body"}) inside = inside || contains(field(loop, f), occurrence);
  if (!inside) return false;
  for (std::string_view f : {"initializer", "left"}) {
    const TSNode decl = field(loop, f);
    if (ts_node_is_null(decl)) continue;
    if (is_any(decl, {"variable_declaration", "lexical_declaration", "variable_declarator"}))
      return declaration_binds_name(decl, source, name, NameSpace::Value);
    // `for (const x of xs)` holds the pattern itself, its keyword in the `kind` field.
    if (f == "left" && !ts_node_is_null(field(loop, "kind"))) return pattern_binds_name(decl, source, name);
  }
  // `for (fmt of xs)` has neither a declaration nor a `kind`: it assigns an existing variable and
  // hides nothing.
  return false;
}

// Whether a local binding between the occurrence and the file's top level hides the name.
bool shadowed(TSNode occurrence, std::span<const TSNode> ancestors, NameSpace space, std::string_view source,
              std::string_view name) {
  const bool value = space == NameSpace::Value;
  // The root `program` node matches none of these tests, so a top-level declaration of the name
  // does not count as hiding it.
  for (const TSNode a : ancestors) {
    if (value && is_function_like(a) && contains(field(a, "body"), occurrence)) {
      // A named function sees its own name inside its body. A method does not: in `class A { fmt()
      // { return fmt(); } }` the call reaches the outer `fmt`.
      if (!is(a, "method_definition") && names(field(a, "name"), source, name)) return true;
      const TSNode params = field(a, "parameters");
      if (!ts_node_is_null(params) && pattern_binds_name(params, source, name)) return true;
      // The lone parameter of `fmt => ...` sits in a field of its own, outside any parameter list.
      if (names(field(a, "parameter"), source, name)) return true;
      // A `var` in a nested block is hoisted to the whole function, so the entire body is
      // searched; `let` and `const` are left to the block test below.
      if (var_declared_in(field(a, "body"), source, name)) return true;
    }
    // A type parameter is seen by the parameters and the return type as well as by the body.
    if (!value && is_function_like(a)) {
      const TSNode type_params = field(a, "type_parameters");
      if (!ts_node_is_null(type_params) && type_parameters_bind_name(type_params, source, name)) return true;
    }
    if (is_any(a, {"statement_block", "switch_body"}) && block_declares(a, source, name, space)) return true;
    if (value && is(a, "catch_clause") && contains(field(a, "body"), occurrence)) {
      const TSNode param = field(a, "parameter");
      if (!ts_node_is_null(param) && pattern_binds_name(param, source, name)) return true;
    }
    if (value && is_any(a, {"for_statement", "for_in_statement", "for_of_statement"}) &&
        loop_binds(a, occurrence, source, name))
      return true;
  }
  return false;
}

std::optional<NameSpace> occurrence_space(TSNode node) {
  const std::string_view kind = ts_node_type(node);
  if (kind == "type_identifier") return NameSpace::Type;
  // An object literal's `{ fmt }` reads the binding `fmt` as surely as `{ fmt: fmt }` does.
  if (kind == "identifier" || kind == "jsx_identifier" || kind == "shorthand_property_identifier")
    return NameSpace::Value;
  // Other kinds are not uses: the property in `a.fmt` is a `property_identifier`, and the name in
  // the pattern `{ fmt }` is a `shorthand_property_identifier_pattern`, which binds rather than
  // reads.
  return std::nullopt;
}

}  // namespace

// The kind is compared too because a parent can span exactly the same bytes as its only child. A
// null node equals nothing, not even another null, so two missing fields do not match.
bool same_node(TSNode a, TSNode b) {
  if (ts_node_is_null(a) || ts_node_is_null(b)) return false;
  return std::string_view(ts_node_type(a)) == ts_node_type(b) && ts_node_start_byte(a) == ts_node_start_byte(b) &&
         ts_node_end_byte(a) == ts_node_end_byte(b);
}

bool is_function_like(TSNode node) {
  return is_any(node, {"arrow_function", "method_definition", "generator_function", "function_expression",
                       "function_declaration", "generator_function_declaration"});
}

// In `{ a: b = c }` the walk goes from the object pattern to the pair's value and on to the left
// side of the default, so `b` gives true; the key `a` and the default `c` are not reached and give
// false.
bool pattern_binds_node(TSNode pattern, TSNode occurrence, std::string_view source, std::string_view name) {
  if (!contains(pattern, occurrence)) return false;
  return walk_pattern(pattern, [&](TSNode n) { return same_node(n, occurrence) && text(source, n) == name; });
}

bool pattern_binds_name(TSNode pattern, std::string_view source, std::string_view name) {
  return walk_pattern(pattern, [&](TSNode n) { return text(source, n) == name; });
}

// Classes and enums are tested before the spaces part, since they bind in both. A kind not listed
// binds nothing for its surroundings: a function expression's name, for instance, is visible only
// inside it and is tested by `shadowed`.
bool declaration_binds_name(TSNode node, std::string_view source, std::string_view name, NameSpace space) {
  if (ts_node_is_null(node)) return false;
  if (is_any(node, {"class", "class_declaration", "abstract_class_declaration", "enum_declaration"}))
    return names(field(node, "name"), source, name);
  if (space == NameSpace::Type)
    return is_any(node, {"interface_declaration", "type_alias_declaration"}) &&
           names(field(node, "name"), source, name);
  if (is_any(node, {"function_declaration", "generator_function_declaration"}))
    return names(field(node, "name"), source, name);
  if (is(node, "variable_declarator")) {
    const TSNode target = field(node, "name");
    return !ts_node_is_null(target) && pattern_binds_name(target, source, name);
  }
  if (is_any(node, {"lexical_declaration", "variable_declaration"})) {
    bool found = false;
    // One statement may hold several declarators: `const a = 1, fmt = 2` binds `fmt` through the
    // second.
    imports::nodes::for_each_child(node, [&](TSNode child) {
      found = found || (is(child, "variable_declarator") && declaration_binds_name(child, source, name, space));
    });
    return found;
  }
  return false;
}

bool var_declared_in(TSNode node, std::string_view source, std::string_view name) {
  if (ts_node_is_null(node)) return false;
  bool found = false;
  parser::walk_tree(node, {}, [&](TSNode n, const parser::WalkPlace&) {
    if (found) return Walk::SkipChildren;
    // The start node is entered before any test of its kind, so only nodes below it are judged.
    if (ts_node_eq(n, node)) return Walk::Descend;
    if (is_function_like(n)) return Walk::SkipChildren;
    // The grammar gives `var` this kind and `let` and `const` the kind `lexical_declaration`, so
    // block-scoped names do not match here.
    if (is(n, "variable_declaration") && declaration_binds_name(n, source, name, NameSpace::Value)) {
      found = true;
      return Walk::SkipChildren;
    }
    return Walk::Descend;
  });
  return found;
}

bool type_parameters_bind_name(TSNode node, std::string_view source, std::string_view name) {
  bool found = false;
  parser::walk_tree(node, {}, [&](TSNode n, const parser::WalkPlace&) {
    if (found) return Walk::SkipChildren;
    // Only the `name` field counts: `<T extends Props>` binds `T`, while `Props` in the constraint
    // is not bound.
    if (is(n, "type_parameter") && names(field(n, "name"), source, name)) found = true;
    return found ? Walk::SkipChildren : Walk::Descend;
  });
  return found;
}

bool has_free_reference(TSNode node, std::string_view source, std::string_view name) {
  if (ts_node_is_null(node) || name.empty()) return false;
  // Subtrees whose bytes hold no occurrence of the name are passed over without a visit.
  const imports::walk::KeywordOccurrences occurrences(source, name, false);
  const auto worth_entering = [&](TSNode n) {
    return occurrences.any_within(ts_node_start_byte(n), ts_node_end_byte(n));
  };
  if (!worth_entering(node)) return false;
  // The walk keeps its own path, so an occurrence's ancestors cost no climb from the root (which
  // is what asking a node for its parent does).
  std::vector<TSNode> above;  // the start node's ancestors, nearest first
  for (TSNode a = ts_node_parent(node); !ts_node_is_null(a); a = ts_node_parent(a)) above.push_back(a);
  std::vector<TSNode> path;      // from the start node down to the current node's parent
  std::vector<TSNode> ancestors;  // scratch: the current node's ancestors, nearest first
  const auto is_use = [&](TSNode n) {
    const std::optional<NameSpace> space = occurrence_space(n);
    // Kind and text are compared first, so the ancestor list is built only for nodes that spell
    // the name.
    if (!space || text(source, n) != name) return false;
    // With `path` as [statement, call] and `above` as [program], the list becomes [call,
    // statement, program].
    ancestors.assign(path.rbegin(), path.rend());
    ancestors.insert(ancestors.end(), above.begin(), above.end());
    return !declared_or_bound(n, ancestors, *space, source) && !shadowed(n, ancestors, *space, source, name);
  };
  // The start node is tested here, while `path` is still empty; at depth 0 the walk only pushes
  // it.
  if (is_use(node)) return true;
  const bool finished = parser::walk_tree(
      node, {},
      [&](TSNode n, const parser::WalkPlace& at) {
        if (at.depth > 0) {
          if (is_use(n)) return Walk::Stop;
          if (!worth_entering(n)) return Walk::SkipChildren;
        }
        // Pushed only when the node is entered and popped by the second callback when it is left,
        // so `path` holds exactly the ancestors at each visit. A skipped node must not be pushed.
        path.push_back(n);
        return Walk::Descend;
      },
      [&](TSNode) { path.pop_back(); });
  // Only a use cuts the walk short, so an unfinished walk means one was found.
  return !finished;
}

}  // namespace qor::move_symbol
