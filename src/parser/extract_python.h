// Symbols of Python files: every function (top-level, nested or in a class) and every class. A
// function is a method when any class encloses it, at any depth; scope chains name classes only.
// Decorators widen the range and are written into the signature. Nothing is ever exported:
// module-level assignments, lambdas, `__all__` and leading underscores play no part.
#pragma once

#include <tree_sitter/api.h>

#include <string>
#include <string_view>
#include <vector>

#include "parser/extract.h"
#include "parser/symbol.h"

namespace qor::parser {

std::string_view python_symbol_query();

std::vector<Symbol> extract_python_symbols(TSNode root, std::string_view text, const CompiledQuery& query);

// The scopes of a tree index (tree_index.h) for Python: every named class. A symbol's scope chain
// is then the names of the classes around it, outermost first, never its own.
TreeIndex::ScopeName python_scopes(std::string_view text);

}  // namespace qor::parser
