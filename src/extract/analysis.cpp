#include "extract/analysis.h"

#include <algorithm>
#include <limits>
#include <unordered_map>

#include "extract/binders.h"
#include "extract/walk.h"

namespace qor::extract {

using detail::is_kind;
using detail::lies_inside;
using detail::Span;
using detail::Step;
using parser::LangId;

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
  detail::walk(root, TSNode{}, Span{start, end}, [&](TSNode n, TSNode parent) {
    if (!is_kind(n, "identifier") || !lies_inside(n, start, end)) return Step::Descend;
    if (binding_sites.count(ts_node_start_byte(n)) || detail::is_member_property_of(n, parent, LangId::Python))
      return Step::Descend;
    std::string name(node_text(source, n));
    auto it = bound_at.find(name);
    if (it == bound_at.end() || ts_node_start_byte(n) < it->second) reads.insert(std::move(name));
    return Step::Descend;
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
  if (auto f = detail::innermost_enclosing(root, start, lang, /*declarations_too=*/false)) {
    collect_declarations(*f, source, ts_node_start_byte(*f), start, lang, declared_before);
    collect_parameters(*f, source, lang, declared_before);
  }
  result.has_this_or_self = contains_this_or_self(root, source, start, end, lang);

  NameSet reads_first;
  if (lang == LangId::Python && !declared_before.empty())
    reads_first = python_reads_before_binding(source, root, start, end);
  NameSet seen;
  for (const std::string& name : used) {
    if (!seen.insert(name).second) continue;
    if (!declared_before.count(name)) continue;
    if (declared_in_range.count(name) && !reads_first.count(name)) continue;
    result.parameters.push_back(name);
  }
  return result;
}

ReturnKind detect_return_value(std::string_view source, const TSTree* tree, std::uint32_t start, std::uint32_t end,
                               std::optional<std::uint32_t> fallback_scope_end, LangId lang) {
  TSNode root = ts_tree_root_node(tree);
  std::optional<std::uint32_t> scope_end = fallback_scope_end;
  if (auto f = detail::innermost_enclosing(root, start, lang, /*declarations_too=*/false))
    scope_end = ts_node_end_byte(*f);

  if (auto expression = find_return_expression(root, source, start, end))
    return ReturnKind::expression(std::move(*expression));

  std::vector<Assignment> assigned;
  collect_assignments(root, source, start, end, lang, assigned);
  if (scope_end && !assigned.empty()) {
    const auto limit = static_cast<std::uint32_t>(
        std::min<std::size_t>(*scope_end, std::min<std::size_t>(source.size(), std::numeric_limits<std::uint32_t>::max())));
    if (end < limit) {
      NameList after;
      collect_identifiers(root, source, end, limit, lang, after);
      NameSet used_after(after.begin(), after.end());
      for (const Assignment& a : assigned)
        if (used_after.count(a.name)) return ReturnKind::variable(a.name, a.kind);
    }
  }
  return ReturnKind::none();
}

}  // namespace qor::extract
