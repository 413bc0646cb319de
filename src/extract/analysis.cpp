#include "extract/analysis.h"

#include <algorithm>
#include <limits>
#include <unordered_map>

#include <fmt/format.h>

#include "extract/binders.h"
#include "extract/nodes.h"
#include "parser/tree_walk.h"

namespace qor::extract {

using detail::is_kind;
using detail::kind_of;
using detail::lies_inside;
using parser::LangId;
using parser::Walk;

namespace {

// A Python name that the range reads before a binding that surely runs (an assignment statement
// at the range's own level) still needs its incoming value: passing it is what keeps the
// extracted code from an UnboundLocalError.
NameSet python_reads_before_binding(std::string_view source, TSNode root, std::uint32_t start, std::uint32_t end) {
  std::unordered_map<std::string, std::uint32_t> bound_at;
  std::unordered_set<std::uint32_t> binding_sites;
  detail::for_each_declared_name(root, start, end, LangId::Python, [&](TSNode name, TSNode declaring) {
    binding_sites.insert(ts_node_start_byte(name));
    if (!is_kind(declaring, "assignment")) return;
    TSNode statement = ts_node_parent(declaring);
    if (ts_node_is_null(statement) || !is_kind(statement, "expression_statement") ||
        !lies_inside(statement, start, end))
      return;
    TSNode level = ts_node_parent(statement);
    if (!ts_node_is_null(level) && lies_inside(level, start, end)) return;
    auto [it, fresh] = bound_at.emplace(std::string(node_text(source, name)), ts_node_end_byte(declaring));
    if (!fresh) it->second = std::min(it->second, ts_node_end_byte(declaring));
  });
  NameSet reads;
  parser::walk_tree(root, {.span = parser::WalkSpan{start, end}}, [&](TSNode n, const parser::WalkPlace& at) {
    const TSNode parent = at.parent;
    if (!is_kind(n, "identifier") || !lies_inside(n, start, end)) return Walk::Descend;
    if (binding_sites.count(ts_node_start_byte(n)) || detail::is_member_property_of(n, parent, LangId::Python))
      return Walk::Descend;
    std::string name(node_text(source, n));
    auto it = bound_at.find(name);
    if (it == bound_at.end() || ts_node_start_byte(n) < it->second) reads.insert(std::move(name));
    return Walk::Descend;
  });
  return reads;
}

}  // namespace

std::string_view return_kind_name(ReturnKind::Kind kind) {
  switch (kind) {
    case ReturnKind::Kind::Expression:
      return "expression";
    case ReturnKind::Kind::Variable:
      return "variable";
    case ReturnKind::Kind::Void:
      break;
  }
  return "void";
}

FreeVariables detect_free_variables(std::string_view source, const TSTree* tree, std::uint32_t start,
                                    std::uint32_t end, LangId lang) {
  FreeVariables result;
  TSNode root = ts_tree_root_node(tree);
  NameList used;
  collect_identifiers(root, source, start, end, lang, used);
  NameSet declared_in_range;
  collect_declarations(root, source, start, end, lang, declared_in_range);
  // The scope whose names the range can see is a real function: the parameters of a function
  // value declared at the range's start are not in scope there.
  NameSet declared_before;
  const auto f = detail::innermost_enclosing(root, start, lang, /*declarations_too=*/false);
  if (f) {
    collect_declarations(*f, source, ts_node_start_byte(*f), start, lang, declared_before);
    collect_parameters(*f, source, lang, declared_before);
  }
  result.has_this_or_self = contains_this_or_self(root, source, start, end, lang);

  // Python module-level lines that read a global before rebinding it would read an unbound local
  // once inside a function: such a name, bound before the lines, is handed in. Other globals are
  // read as globals.
  const bool python_module_level = lang == LangId::Python && !f;
  if (python_module_level) collect_declarations(root, source, ts_node_start_byte(root), start, lang, declared_before);
  NameSet reads_first;
  if (lang == LangId::Python && !declared_before.empty())
    reads_first = python_reads_before_binding(source, root, start, end);
  NameSet seen;
  for (const std::string& name : used) {
    if (!seen.insert(name).second) continue;
    if (!declared_before.count(name)) continue;
    if (declared_in_range.count(name) && !reads_first.count(name)) continue;
    if (python_module_level && !declared_in_range.count(name)) continue;
    result.parameters.push_back(name);
  }
  return result;
}

namespace {

// The end of the code after the range that still sees its names: the enclosing function's end,
// else `fallback`, capped at the text's end.
std::optional<std::uint32_t> scope_end_of(std::string_view source, TSNode root, std::uint32_t start,
                                          std::optional<std::uint32_t> fallback, LangId lang) {
  std::optional<std::uint32_t> scope_end = fallback;
  if (auto f = detail::innermost_enclosing(root, start, lang, /*declarations_too=*/false))
    scope_end = ts_node_end_byte(*f);
  if (!scope_end) return std::nullopt;
  return static_cast<std::uint32_t>(std::min<std::size_t>(
      *scope_end, std::min<std::size_t>(source.size(), std::numeric_limits<std::uint32_t>::max())));
}

// A stretch of code in which `name` holds a value bound after the range, so that reading it there
// reads that binding, not what the range left: [from, to).
struct Rebound {
  std::string name;
  std::uint32_t from;
  std::uint32_t to;
};

// From the end of `statement` to the end of the block that holds it: the statements after it, which
// always run after it.
void after_statement(TSNode statement, const std::string& name, std::vector<Rebound>& out) {
  const TSNode block = ts_node_parent(statement);
  if (!ts_node_is_null(block)) out.push_back({name, ts_node_end_byte(statement), ts_node_end_byte(block)});
}

void within_node(TSNode node, const std::string& name, std::vector<Rebound>& out) {
  if (!ts_node_is_null(node)) out.push_back({name, ts_node_start_byte(node), ts_node_end_byte(node)});
}

// The first ancestor of `node` of kind `kind`, or the null node.
TSNode ancestor_of_kind(TSNode node, std::string_view kind) {
  for (TSNode up = ts_node_parent(node); !ts_node_is_null(up); up = ts_node_parent(up))
    if (is_kind(up, kind)) return up;
  return TSNode{};
}

// The names [from, to) reads, each once, leaving out a read that surely sees a binding made in
// [from, to) before it: the handler of `except … as name`, the body of a `for` or `with` that binds
// the name, a statement behind an assignment to it in the same block, a nested function's or
// comprehension's own names. The identifiers that bind are not reads either.
NameSet reads_not_rebound(std::string_view source, TSNode root, std::uint32_t from, std::uint32_t to, LangId lang) {
  const bool python = lang == LangId::Python;
  std::unordered_set<std::uint32_t> binding_sites;
  std::vector<Rebound> rebound;
  detail::for_each_declared_name(root, from, to, lang, [&](TSNode name_node, TSNode declaring) {
    binding_sites.insert(ts_node_start_byte(name_node));
    const std::string name(node_text(source, name_node));
    const std::string_view kind = kind_of(declaring);
    if (kind == "except_clause" || kind == "catch_clause" ||
        (kind == "as_pattern" && is_kind(ts_node_parent(declaring), "except_clause"))) {
      within_node(kind == "as_pattern" ? ts_node_parent(declaring) : declaring, name, rebound);
    } else if (kind == "as_pattern") {
      within_node(detail::field(ancestor_of_kind(declaring, "with_statement"), "body"), name, rebound);
    } else if (kind == "for_statement" || kind == "for_in_statement") {
      within_node(detail::field(declaring, "body"), name, rebound);
    } else if (kind == "assignment") {
      const TSNode statement = ts_node_parent(declaring);
      if (is_kind(statement, "expression_statement")) after_statement(statement, name, rebound);
    } else if (kind == "variable_declarator") {
      // `var x;` without a value keeps what x held.
      const TSNode declaration = ts_node_parent(declaring);
      if (!ts_node_is_null(detail::field(declaring, "value")) || is_kind(declaration, "lexical_declaration"))
        after_statement(declaration, name, rebound);
    }
  });
  parser::walk_tree(root, {.span = parser::WalkSpan{from, to}}, [&](TSNode n, const parser::WalkPlace&) {
    if (!lies_inside(n, from, to)) return Walk::Descend;
    if (is_function_node(n, lang)) {
      NameSet own;
      collect_parameters(n, source, lang, own);
      for (const auto& name : own) within_node(n, name, rebound);
    } else if (!python && is_kind(n, "assignment_expression") && is_kind(ts_node_parent(n), "expression_statement")) {
      const TSNode left = detail::field(n, "left");
      if (is_kind(left, "identifier")) {
        binding_sites.insert(ts_node_start_byte(left));
        after_statement(ts_node_parent(n), std::string(node_text(source, left)), rebound);
      }
    } else if (python && is_kind(n, "for_in_clause")) {
      // A comprehension's targets are its own; the first iterable is read outside it.
      const TSNode comprehension = ts_node_parent(n);
      const TSNode iterable = detail::field(n, "right");
      detail::for_each_bound_name(detail::field(n, "left"), [&](TSNode name_node) {
        const std::string name(node_text(source, name_node));
        binding_sites.insert(ts_node_start_byte(name_node));
        if (ts_node_is_null(comprehension) || ts_node_is_null(iterable)) return;
        rebound.push_back({name, ts_node_start_byte(comprehension), ts_node_start_byte(iterable)});
        rebound.push_back({name, ts_node_end_byte(iterable), ts_node_end_byte(comprehension)});
      });
    }
    return Walk::Descend;
  });
  NameSet reads;
  parser::walk_tree(root, {.span = parser::WalkSpan{from, to}}, [&](TSNode n, const parser::WalkPlace& at) {
    const bool name_kind = is_kind(n, "identifier") || is_kind(n, "shorthand_property_identifier");
    if (!name_kind || !lies_inside(n, from, to) || detail::is_member_property_of(n, at.parent, lang))
      return Walk::Descend;
    const std::uint32_t pos = ts_node_start_byte(n);
    if (binding_sites.count(pos)) return Walk::Descend;
    std::string name(node_text(source, n));
    const bool sees_later_binding = std::any_of(rebound.begin(), rebound.end(), [&](const Rebound& r) {
      return r.name == name && r.from <= pos && pos < r.to;
    });
    if (!sees_later_binding) reads.insert(std::move(name));
    return Walk::Descend;
  });
  return reads;
}

// The names read between the range's end and its scope's end that may still hold what the range
// left in them.
NameSet names_read_after(std::string_view source, TSNode root, std::uint32_t start, std::uint32_t end,
                         std::optional<std::uint32_t> fallback, LangId lang) {
  const auto limit = scope_end_of(source, root, start, fallback, lang);
  if (!limit || end >= *limit) return {};
  return reads_not_rebound(source, root, end, *limit, lang);
}

// A node lying inside a function that begins in [start, end) belongs to that function's scope.
bool inside_nested_function(TSNode node, std::uint32_t start, LangId lang) {
  for (TSNode up = ts_node_parent(node); !ts_node_is_null(up) && ts_node_start_byte(up) >= start;
       up = ts_node_parent(up))
    if (is_function_node(up, lang)) return true;
  return false;
}

std::uint32_t line_of(TSNode node) { return ts_node_start_point(node).row + 1; }

// Nothing but comments follows `node` in the range, and every node between it and the range's
// outermost level is a plain sequence of statements: the range always ends with it.
bool ends_range(TSNode root, TSNode node, std::uint32_t start, std::uint32_t end) {
  for (TSNode up = ts_node_parent(node); !ts_node_is_null(up) && lies_inside(up, start, end); up = ts_node_parent(up))
    if (!is_kind(up, "block") && !is_kind(up, "statement_block")) return false;
  const std::uint32_t after = ts_node_end_byte(node);
  if (after >= end) return true;
  bool more = false;
  parser::walk_tree(root, {.span = parser::WalkSpan{after, end}}, [&](TSNode n, const parser::WalkPlace&) {
    if (ts_node_start_byte(n) < after) return Walk::Descend;
    if (is_kind(n, "comment") || !ts_node_is_named(n)) return Walk::SkipChildren;
    if (ts_node_end_byte(n) > ts_node_start_byte(n) && ts_node_end_byte(n) <= end) {
      more = true;
      return Walk::Stop;
    }
    return Walk::SkipChildren;
  });
  return !more;
}

bool has_token(TSNode node, std::string_view token) {
  const std::uint32_t count = ts_node_child_count(node);
  for (std::uint32_t i = 0; i < count; ++i)
    if (is_kind(ts_node_child(node, i), token)) return true;
  return false;
}

bool is_loop(TSNode node, LangId lang) {
  std::string_view kind = kind_of(node);
  if (lang == LangId::Python) return kind == "for_statement" || kind == "while_statement";
  return kind == "for_statement" || kind == "for_in_statement" || kind == "while_statement" || kind == "do_statement";
}

// The statement a `break` or `continue` leaves or repeats; the null node when none is found before
// the function around it.
TSNode jump_target(TSNode jump, std::string_view source, LangId lang) {
  TSNode label = lang == LangId::Python ? TSNode{} : detail::field(jump, "label");
  const bool is_break = is_kind(jump, "break_statement");
  for (TSNode up = ts_node_parent(jump); !ts_node_is_null(up); up = ts_node_parent(up)) {
    if (is_function_node(up, lang)) break;
    if (!ts_node_is_null(label)) {
      if (is_kind(up, "labeled_statement") &&
          node_text(source, detail::field(up, "label")) == node_text(source, label))
        return up;
      continue;
    }
    if (is_loop(up, lang) || (is_break && is_kind(up, "switch_statement"))) return up;
  }
  return TSNode{};
}

}  // namespace

ReturnKind detect_return_value(std::string_view source, const TSTree* tree, std::uint32_t start, std::uint32_t end,
                               std::optional<std::uint32_t> fallback_scope_end, LangId lang) {
  TSNode root = ts_tree_root_node(tree);
  if (auto expression = find_return_expression(root, source, start, end))
    return ReturnKind::expression(std::move(*expression));

  std::vector<Assignment> assigned;
  collect_assignments(root, source, start, end, lang, assigned);
  if (assigned.empty()) return ReturnKind::none();
  const NameSet used_after = names_read_after(source, root, start, end, fallback_scope_end, lang);
  for (const Assignment& a : assigned)
    if (used_after.count(a.name)) return ReturnKind::variable(a.name, a.kind);
  return ReturnKind::none();
}

std::vector<std::string> bound_names_read_after(std::string_view source, const TSTree* tree, std::uint32_t start,
                                                std::uint32_t end, std::optional<std::uint32_t> fallback_scope_end,
                                                LangId lang) {
  TSNode root = ts_tree_root_node(tree);
  std::vector<std::pair<std::uint32_t, std::string>> bound;
  // The assignments of collect_assignments, with the positions that order them among the
  // declarations.
  parser::walk_tree(root, {.span = parser::WalkSpan{start, end}}, [&](TSNode n, const parser::WalkPlace&) {
    const std::string_view kind = kind_of(n);
    const bool assigning = kind == "assignment" || kind == "augmented_assignment" ||
                           kind == "assignment_expression" || kind == "augmented_assignment_expression";
    if (assigning && lies_inside(n, start, end)) {
      TSNode left = detail::field(n, "left");
      if (is_kind(left, "identifier")) bound.emplace_back(ts_node_start_byte(left), std::string(node_text(source, left)));
    }
    return Walk::Descend;
  });
  detail::for_each_declared_name(root, start, end, lang, [&](TSNode name, TSNode declaring) {
    if (!inside_nested_function(declaring, start, lang))
      bound.emplace_back(ts_node_start_byte(name), std::string(node_text(source, name)));
  });
  std::vector<std::string> out;
  if (bound.empty()) return out;
  const NameSet used_after = names_read_after(source, root, start, end, fallback_scope_end, lang);
  std::sort(bound.begin(), bound.end());
  NameSet seen;
  for (auto& [at, name] : bound)
    if (used_after.count(name) && seen.insert(name).second) out.push_back(std::move(name));
  return out;
}

std::optional<std::string> control_flow_obstacle(std::string_view source, const TSTree* tree, std::uint32_t start,
                                                 std::uint32_t end, LangId lang) {
  TSNode root = ts_tree_root_node(tree);
  const bool python = lang == LangId::Python;
  std::optional<std::string> why;
  parser::walk_tree(root, {.span = parser::WalkSpan{start, end}}, [&](TSNode n, const parser::WalkPlace&) {
    if (ts_node_start_byte(n) >= start && is_function_node(n, lang)) return Walk::SkipChildren;
    if (!lies_inside(n, start, end)) return Walk::Descend;
    const std::string_view kind = kind_of(n);
    if (kind == "return_statement") {
      bool has_value = false;
      const std::uint32_t count = ts_node_named_child_count(n);
      for (std::uint32_t i = 0; i < count && !has_value; ++i)
        has_value = !is_kind(ts_node_named_child(n, i), "comment");
      if (!has_value) {
        why = fmt::format("the `return` without a value on line {} cannot be carried by a call", line_of(n));
      } else if (!ends_range(root, n, start, end)) {
        why = fmt::format("the `return` on line {} is not the range's last statement, so one call cannot both return "
                          "and go on",
                          line_of(n));
      }
    } else if (kind == "await_expression" || kind == "await" ||
               (python && (kind == "for_statement" || kind == "with_statement") && has_token(n, "async")) ||
               (!python && kind == "for_in_statement" && has_token(n, "await"))) {
      why = fmt::format("the range awaits on line {}, and the new function would not be async", line_of(n));
    } else if (kind == "yield_expression" || kind == "yield") {
      why = fmt::format("the range yields on line {}, and the new function would not be a generator", line_of(n));
    } else if (kind == "break_statement" || kind == "continue_statement") {
      TSNode target = jump_target(n, source, lang);
      if (ts_node_is_null(target) || !lies_inside(target, start, end)) {
        why = fmt::format("the `{}` on line {} leaves a statement outside the range", kind.substr(0, kind.find('_')),
                          line_of(n));
      }
    }
    return why ? Walk::Stop : Walk::Descend;
  });
  return why;
}

bool name_in_use(std::string_view source, const TSTree* tree, std::uint32_t offset, std::string_view name,
                 LangId lang) {
  const bool python = lang == LangId::Python;
  TSNode scope = ts_tree_root_node(tree);
  if (auto f = detail::innermost_enclosing(scope, offset, lang, /*declarations_too=*/false)) {
    // A function that begins at the offset is the statement the new one goes before, not its scope.
    TSNode up = *f;
    while (!ts_node_is_null(up) && !(is_function_node(up, lang) && ts_node_start_byte(up) < offset))
      up = ts_node_parent(up);
    if (!ts_node_is_null(up)) scope = up;
  }
  // Only the places where the name's bytes occur can hold it: each is looked up in the tree
  // rather than walking a whole module.
  const std::uint32_t from = ts_node_start_byte(scope);
  const std::uint32_t to = std::min<std::uint32_t>(ts_node_end_byte(scope), static_cast<std::uint32_t>(source.size()));
  if (name.empty()) return false;
  for (std::size_t at = source.find(name, from); at != std::string_view::npos && at + name.size() <= to;
       at = source.find(name, at + 1)) {
    const auto pos = static_cast<std::uint32_t>(at);
    TSNode n = ts_node_named_descendant_for_byte_range(scope, pos, pos + static_cast<std::uint32_t>(name.size()));
    const std::string_view kind = kind_of(n);
    if (kind != "identifier" && kind != "shorthand_property_identifier") continue;
    if (ts_node_start_byte(n) != pos || node_text(source, n) != name) continue;
    TSNode parent = ts_node_parent(n);
    if (detail::is_member_property_of(n, parent, lang)) continue;
    if (python && is_kind(parent, "keyword_argument") && detail::same_node(detail::field(parent, "name"), n)) continue;
    if (python && is_kind(parent, "function_definition")) {
      // A method's name lives in its class, not beside a plain function.
      TSNode holder = ts_node_parent(parent);
      if (is_kind(holder, "decorated_definition")) holder = ts_node_parent(holder);
      if (is_kind(holder, "block") && is_kind(ts_node_parent(holder), "class_definition")) continue;
    }
    return true;
  }
  return false;
}

}  // namespace qor::extract
