// Symbols of Rust files: free functions, structs, enums, traits (as interfaces) and the functions
// of every impl block as methods, scoped by the implemented type or by "Trait for Type". An item
// is exported when it carries any visibility modifier (`pub`, `pub(crate)`, ... alike).
// Functions of trait bodies and inline modules, consts, statics, type aliases, macros and modules
// are not symbols.
#pragma once

#include <tree_sitter/api.h>

#include <string_view>
#include <vector>

#include "parser/extract.h"
#include "parser/symbol.h"

namespace qor::parser {

std::string_view rust_symbol_query();

std::vector<Symbol> extract_rust_symbols(TSNode root, std::string_view text, const CompiledQuery& query);

// Whether a direct child of `node` is a visibility_modifier.
bool has_visibility_modifier(TSNode node);

}  // namespace qor::parser
