/*
 * Extracts flat symbol lists from SCSS and shell trees with the shared role matcher. Each match
 * becomes a symbol with an empty scope chain, in cursor order; SCSS additionally filters out
 * ordinary properties after matching.
 */
#include "parser/extract_scss_bash.h"

#include "parser/extract_query.h"

namespace qor::parser {
namespace {

using K = SymbolKind;

// A rule set is named by its whole selector list, so `.a, .b { }` yields one symbol, not two.
constexpr std::string_view kScssQuery = R"query(
(mixin_statement name: (identifier) @mixin.name) @mixin.def
(function_statement name: (identifier) @fn.name) @fn.def
(declaration (property_name) @var.name) @var.def
(rule_set (selectors) @selector.name) @selector.def
)query";

// Also indexes `kinds` in extract_scss_symbols, so the two orders must agree.
enum ScssSlot : std::size_t { kMixin, kFn, kVar, kSelector, kScssSlots };
constexpr QueryRole kScssRoles[] = {{"mixin", kMixin}, {"fn", kFn}, {"var", kVar}, {"selector", kSelector}};

// One pattern for both `name() { ... }` and `function name { ... }`.
constexpr std::string_view kBashQuery = R"query(
(function_definition name: (word) @fn.name) @fn.def
)query";

constexpr QueryRole kBashRoles[] = {{"fn", 0}};

}  // namespace

std::string_view scss_symbol_query() { return kScssQuery; }
std::string_view bash_symbol_query() { return kBashQuery; }

std::vector<Symbol> extract_scss_symbols(TSNode root, std::string_view text, const CompiledQuery& query) {
  // Mixins count as functions and selectors as classes.
  static constexpr SymbolKind kinds[] = {K::Function, K::Function, K::Variable, K::Class};
  std::vector<Symbol> out;
  const TreeIndex tree(root);
  for_each_role_match(root, query, kScssRoles, kScssSlots, [&](const RoleMatch& match) {
    // Plain CSS properties (color, margin) are no symbols; only `$name` variables are.
    if (match.slot == kVar && !node_text(*match.name, text).starts_with('$')) return;
    push_query_symbol(out, text, LangId::Scss, *match.name, match.definition, kinds[match.slot], {}, tree);
  });
  return out;
}

std::vector<Symbol> extract_bash_symbols(TSNode root, std::string_view text, const CompiledQuery& query) {
  std::vector<Symbol> out;
  const TreeIndex tree(root);
  for_each_role_match(root, query, kBashRoles, 1, [&](const RoleMatch& match) {
    // Built through query_symbol because push_query_symbol would mark the function as exported,
    // and shell functions are reported as not exported.
    out.push_back(query_symbol(to_symbol_text(node_text(*match.name, text)), match.definition, text, LangId::Bash,
                               K::Function, {}, false, tree));
  });
  return out;
}

}  // namespace qor::parser
