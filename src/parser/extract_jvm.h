// Symbols of Java, Kotlin, Scala and Swift: types, functions (methods inside a type), fields and
// properties, type aliases; scope chains from the enclosing type declarations; every symbol is
// exported, whatever its modifiers.
#pragma once

#include <tree_sitter/api.h>

#include <string_view>
#include <vector>

#include "parser/extract.h"
#include "parser/symbol.h"

namespace qor::parser {

std::string_view java_symbol_query();
std::string_view kotlin_symbol_query();
std::string_view scala_symbol_query();
std::string_view swift_symbol_query();

std::vector<Symbol> extract_java_symbols(TSNode root, std::string_view text, const CompiledQuery& query);
std::vector<Symbol> extract_kotlin_symbols(TSNode root, std::string_view text, const CompiledQuery& query);
std::vector<Symbol> extract_scala_symbols(TSNode root, std::string_view text, const CompiledQuery& query);
std::vector<Symbol> extract_swift_symbols(TSNode root, std::string_view text, const CompiledQuery& query);

}  // namespace qor::parser
