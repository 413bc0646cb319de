// Symbols of Ruby, PHP, Lua and Perl. Ruby and PHP scope a definition by its enclosing modules,
// classes and namespaces; Lua by the table part of a dotted or method name (`function M.f()`);
// Perl by its package statement. Every symbol is exported.
#pragma once

#include <tree_sitter/api.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "parser/extract.h"
#include "parser/symbol.h"

namespace qor::parser {

std::string_view ruby_symbol_query();
std::string_view php_symbol_query();
std::string_view lua_symbol_query();
std::string_view perl_symbol_query();

std::vector<Symbol> extract_ruby_symbols(TSNode root, std::string_view text, const CompiledQuery& query);
std::vector<Symbol> extract_php_symbols(TSNode root, std::string_view text, const CompiledQuery& query);
std::vector<Symbol> extract_lua_symbols(TSNode root, std::string_view text, const CompiledQuery& query);
std::vector<Symbol> extract_perl_symbols(TSNode root, std::string_view text, const CompiledQuery& query);

// The packages a Perl definition belongs to, outermost first: the block-form package statements
// enclosing it, else the nearest statement-form package statement before it among its siblings.
// `tree` indexes the definition's tree with the package statements as its scopes.
ScopeChain perl_package_scope(TSNode definition, std::string_view text, const TreeIndex& tree);
// The name of a package statement: its first direct `package_name` child.
std::optional<std::string> perl_package_name(TSNode package_statement, std::string_view text);

}  // namespace qor::parser
