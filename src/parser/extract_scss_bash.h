// Symbols of SCSS (mixins, functions, dollar variables, rule-set selectors) and shell scripts
// (functions). Both are flat: no scope chains, and the lists are returned exactly as matched,
// without de-duplication.
#pragma once

#include <tree_sitter/api.h>

#include <string_view>
#include <vector>

#include "parser/extract.h"
#include "parser/symbol.h"

namespace qor::parser {

std::string_view scss_symbol_query();
std::string_view bash_symbol_query();

std::vector<Symbol> extract_scss_symbols(TSNode root, std::string_view text, const CompiledQuery& query);
std::vector<Symbol> extract_bash_symbols(TSNode root, std::string_view text, const CompiledQuery& query);

}  // namespace qor::parser
