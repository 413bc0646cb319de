/*
 * Extracts symbols for four scripting languages from role-based tree-sitter queries; what differs
 * between them is how a definition gets its scope and kind. Ruby is purely table-driven and handed
 * to extract_with_containers. PHP also takes scopes from enclosing containers but decides between
 * method and function by node kind. Lua reads the scope out of the function's own dotted name, and
 * Perl looks for an enclosing package block first, then for an earlier package statement. In each
 * language the slot of a matched role selects the symbol kind, so role tables and kind tables must
 * agree.
 */
#include "parser/extract_scripting.h"

#include <algorithm>

#include "parser/extract_query.h"

namespace qor::parser {
namespace {

using K = SymbolKind;
constexpr std::optional<SymbolKind> kMethodOrFunction = std::nullopt;


// The wildcard name of a method admits names that are not plain identifiers, such as operators and
// setters. `def run` and `def self.run` share the role `fn`, so both are captured as `run`.
// Assignments count just when the left side is a constant: `MAX = 5` is a symbol, `max = 5` is
// not.
constexpr std::string_view kRubyQuery = R"query(
(module name: (constant) @module.name) @module.def
(class name: (constant) @class.name) @class.def
(method name: (_) @fn.name) @fn.def
(singleton_method name: (_) @fn.name) @fn.def
(assignment left: (constant) @var.name) @var.def
)query";

// The numbers index kRubyKinds: `fn` has slot 2, whose entry is empty, so its kind depends on the
// enclosing containers.
constexpr QueryRole kRubyRoles[] = {{"module", 0}, {"class", 1}, {"fn", 2}, {"var", 3}};
constexpr std::optional<SymbolKind> kRubyKinds[] = {K::Class, K::Class, kMethodOrFunction, K::Variable};
// The keyword tokens `class` and `module` have these same node kinds, but they have no `name`
// field and so open no scope.
constexpr std::string_view kRubyContainers[] = {"module", "class"};

// The property pattern captures the `name` node inside the variable, so `private $count` is named
// `count`, without the dollar sign.
constexpr std::string_view kPhpQuery = R"query(
(namespace_definition name: (namespace_name) @namespace.name) @namespace.def
(class_declaration name: (name) @class.name) @class.def
(interface_declaration name: (name) @interface.name) @interface.def
(trait_declaration name: (name) @trait.name) @trait.def
(enum_declaration name: (name) @enum.name) @enum.def
(function_definition name: (name) @fn.name) @fn.def
(method_declaration name: (name) @fn.name) @fn.def
(property_declaration
  (property_element name: (variable_name (name) @var.name))) @var.def
)query";

// The order is also that of the `kinds` array in extract_php_symbols; a new slot needs an entry at
// the same position there, before kPhpSlots.
enum PhpSlot : std::size_t { kPhpNamespace, kPhpClass, kPhpInterface, kPhpTrait, kPhpEnum, kPhpFn, kPhpVar, kPhpSlots };
constexpr QueryRole kPhpRoles[] = {{"namespace", kPhpNamespace}, {"class", kPhpClass}, {"interface", kPhpInterface},
                                   {"trait", kPhpTrait},         {"enum", kPhpEnum},   {"fn", kPhpFn},
                                   {"var", kPhpVar}};
constexpr std::string_view kPhpContainers[] = {"enum_declaration", "class_declaration", "trait_declaration",
                                               "namespace_definition", "interface_declaration"};

// For dotted and method names the capture is the last part alone: `function a.b.c()` is named `c`,
// and lua_table_of recovers `a.b` from the definition. A `local a, b = 1, 2` matches once per
// variable, with the same definition node both times.
constexpr std::string_view kLuaQuery = R"query(
(function_declaration name: (identifier) @fn.name) @fn.def
(function_declaration
  name: (dot_index_expression field: (identifier) @fn.name)) @fn.def
(function_declaration
  name: (method_index_expression method: (identifier) @fn.name)) @fn.def
(variable_declaration
  (assignment_statement (variable_list name: (identifier) @var.name))) @var.def
(variable_declaration
  (assignment_statement (variable_list name: (variable) @var.name))) @var.def
(variable_declaration (variable_list name: (identifier) @var.name)) @var.def
(variable_declaration (variable_list name: (variable) @var.name)) @var.def
)query";

enum LuaSlot : std::size_t { kLuaFn, kLuaVar, kLuaSlots };
constexpr QueryRole kLuaRoles[] = {{"fn", kLuaFn}, {"var", kLuaVar}};

// This grammar has no sub-less function definitions, and a declaration's variable is its `name`
// field, one of the variable kinds below.
constexpr std::string_view kPerlQuery = R"query(
(package_statement (package_name) @package.name) @package.def
(function_definition name: (identifier) @fn.name) @fn.def
(use_constant_statement constant: (identifier) @var.name) @var.def
(variable_declaration
  name: [(scalar_variable) (array_variable) (hash_variable) (package_variable) (special_scalar_variable)] @var.name) @var.def
)query";

enum PerlSlot : std::size_t { kPerlPackage, kPerlFn, kPerlVar, kPerlSlots };
constexpr QueryRole kPerlRoles[] = {{"package", kPerlPackage}, {"fn", kPerlFn}, {"var", kPerlVar}};

// A function declared by a dotted or method name belongs to the table before the last dot or
// colon, taken whole (`a.b` for `function a.b.c()`).
std::optional<std::string> lua_table_of(TSNode definition, std::string_view text) {
  // An empty result means the function has a plain name and belongs to no table, which the caller
  // turns into a function rather than a method.
  if (!node_has_kind(definition, "function_declaration")) return std::nullopt;
  TSNode name = ts_node_child_by_field_name(definition, "name", 4);
  if (!node_has_kind(name, "dot_index_expression") && !node_has_kind(name, "method_index_expression")) return std::nullopt;
  TSNode table = ts_node_child_by_field_name(name, "table", 5);
  if (ts_node_is_null(table)) return std::nullopt;
  return to_symbol_text(node_text(table, text));
}

}  // namespace

std::string_view ruby_symbol_query() { return kRubyQuery; }
std::string_view php_symbol_query() { return kPhpQuery; }
std::string_view lua_symbol_query() { return kLuaQuery; }
std::string_view perl_symbol_query() { return kPerlQuery; }

std::vector<Symbol> extract_ruby_symbols(TSNode root, std::string_view text, const CompiledQuery& query) {
  return extract_with_containers(root, text, query,
                                 {LangId::Ruby, kRubyRoles, kRubyKinds, {kRubyContainers}, true});
}

std::vector<Symbol> extract_php_symbols(TSNode root, std::string_view text, const CompiledQuery& query) {
  // Indexed by PhpSlot. Namespaces are reported as classes and traits as interfaces.
  static constexpr SymbolKind kinds[] = {K::Class, K::Class, K::Interface, K::Interface, K::Enum, K::Function,
                                         K::Variable};
  std::vector<Symbol> out;
  const TreeIndex tree(root, container_scopes({kPhpContainers}, text));
  for_each_role_match(root, query, kPhpRoles, kPhpSlots, [&](const RoleMatch& match) {
    auto scope = tree.scope_chain(match.definition);
    SymbolKind kind = kinds[match.slot];
    // A function in a braced namespace stays a function; only class-like members are methods.
    if (match.slot == kPhpFn && !scope.empty() && !node_has_kind(match.definition, "function_definition")) {
      // `class A { function f() {} }` holds a method_declaration with scope `A`, so `f` is a
      // method. In `namespace N { function g() {} }` the node is a function_definition, so `g`
      // keeps the scope `N` but remains a function.
      kind = K::Method;
    }
    // No PHP role is nameless, so a fired match has its name set; a nameless role added to the
    // table would need a check before this dereference.
    push_query_symbol(out, text, LangId::Php, *match.name, match.definition, kind, std::move(scope), tree);
  });
  dedup_symbols(out);
  return out;
}

std::vector<Symbol> extract_lua_symbols(TSNode root, std::string_view text, const CompiledQuery& query) {
  std::vector<Symbol> out;
  // No scope callback is given because the scope comes from the function's name, not from
  // enclosing nodes.
  const TreeIndex tree(root);
  for_each_role_match(root, query, kLuaRoles, kLuaSlots, [&](const RoleMatch& match) {
    std::vector<std::string> scope;
    SymbolKind kind = K::Variable;
    if (match.slot == kLuaFn) {
      auto table = lua_table_of(match.definition, text);
      kind = table ? K::Method : K::Function;
      // The table part is a single chain element even when dotted: `function a.b.c()` gets the
      // chain [`a.b`], not [`a`, `b`].
      if (table) scope.push_back(std::move(*table));
    }
    push_query_symbol(out, text, LangId::Lua, *match.name, match.definition, kind, std::move(scope), tree);
  });
  dedup_symbols(out);
  return out;
}

std::vector<Symbol> extract_perl_symbols(TSNode root, std::string_view text, const CompiledQuery& query) {
  std::vector<Symbol> out;
  // Registers packages as scopes, which helps where definitions lie inside the package node, as in
  // `package Foo { ... }`. The statement form encloses nothing and is resolved in
  // perl_package_scope.
  const TreeIndex tree(root, [text](TSNode node, TSNode) -> std::optional<std::string> {
    if (!node_has_kind(node, "package_statement")) return std::nullopt;
    return perl_package_name(node, text);
  });
  for_each_role_match(root, query, kPerlRoles, kPerlSlots, [&](const RoleMatch& match) {
    ScopeChain scope;
    SymbolKind kind = K::Class;
    // Package symbols keep an empty scope, even when one package block lies inside another.
    if (match.slot != kPerlPackage) {
      scope = perl_package_scope(match.definition, text, tree);
      kind = match.slot == kPerlFn ? method_or_function(scope) : K::Variable;
    }
    push_query_symbol(out, text, LangId::Perl, *match.name, match.definition, kind, std::move(scope), tree);
  });
  dedup_symbols(out);
  return out;
}

std::optional<std::string> perl_package_name(TSNode package_statement, std::string_view text) {
  std::uint32_t count = ts_node_child_count(package_statement);
  for (std::uint32_t i = 0; i < count; ++i) {
    TSNode child = ts_node_child(package_statement, i);
    if (node_has_kind(child, "package_name")) return to_symbol_text(node_text(child, text));
  }
  return std::nullopt;
}

ScopeChain perl_package_scope(TSNode definition, std::string_view text, const TreeIndex& tree) {
  ScopeChain chain = tree.scope_chain(definition);
  // An enclosing package block wins over any package statement among the siblings.
  if (!chain.empty()) return chain;
  // Without this exit, `package B;` would be scoped to a `package A;` before it.
  if (node_has_kind(definition, "package_statement")) return chain;
  // A statement-form `package Foo;` reaches the definitions that follow it under the same parent.
  for (TSNode sibling = tree.prev_sibling(definition); !ts_node_is_null(sibling); sibling = tree.prev_sibling(sibling)) {
    // Walking backwards finds the nearest package first: in `package A; sub f {...} package B; sub
    // g {...}`, `g` gets `B` and `f` gets `A`. The search ends at that statement even if it yields
    // no name.
    if (!node_has_kind(sibling, "package_statement")) continue;
    if (auto name = perl_package_name(sibling, text)) chain.push_back(std::move(*name));
    break;
  }
  return chain;
}

}  // namespace qor::parser
