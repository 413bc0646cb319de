// Symbols of Zig files: functions (methods inside a named container), structs, enums and unions
// bound to a name, plain `const` declarations, and tests. Functions and tests carry the chain of
// named containers around them; container symbols carry none. No Zig symbol is exported, and a
// `pub`, `export`, `extern` or `threadlocal` declaration, or a `var`, is never a constant symbol.
#pragma once

#include <tree_sitter/api.h>

#include <string>
#include <string_view>
#include <vector>

#include "parser/extract.h"
#include "parser/symbol.h"

namespace qor::parser {

std::string_view zig_symbol_query();

std::vector<Symbol> extract_zig_symbols(TSNode root, std::string_view text, const CompiledQuery& query);

// The scopes of a tree index (tree_index.h) for Zig: the named containers (a struct, enum, union
// or opaque bound by a declaration). Anonymous containers open none.
TreeIndex::ScopeName zig_scopes(std::string_view text);

}  // namespace qor::parser
