// Symbols of C# and Solidity. C# files types, methods, properties and namespaces (as type
// aliases) under their enclosing types and namespaces, and exports nothing. Solidity yields
// contracts, libraries and interfaces without scope and their members under them, every symbol
// exported; constructors and fallback/receive functions are named by those words.
#pragma once

#include <tree_sitter/api.h>

#include <string_view>
#include <vector>

#include "parser/extract.h"
#include "parser/symbol.h"

namespace qor::parser {

std::string_view csharp_symbol_query();
std::string_view solidity_symbol_query();

std::vector<Symbol> extract_csharp_symbols(TSNode root, std::string_view text, const CompiledQuery& query);
std::vector<Symbol> extract_solidity_symbols(TSNode root, std::string_view text, const CompiledQuery& query);

}  // namespace qor::parser
