// Whether a TypeScript, TSX or JavaScript syntax subtree still uses a top-level name: an
// occurrence that is not a declaration, not a binding, not inside an import statement, and not
// shadowed by a local binding of the same name (parameter, var in the function, let/const/class in
// the block, catch or loop binding). Values and types are told apart: an interface or type alias
// shadows only types, a function or variable only values, a class or enum both.
//
// The walks down the tree and up an occurrence's ancestors are iterative, so a file nested
// arbitrarily deep costs no stack. Pure functions of the tree and its text; any thread.
#pragma once

#include <tree_sitter/api.h>

#include <string_view>

namespace qor::move_symbol {

enum class NameSpace { Value, Type };

// Same kind and same byte range.
bool same_node(TSNode a, TSNode b);

// arrow_function, method_definition, generator_function, function_expression,
// function_declaration, generator_function_declaration.
bool is_function_like(TSNode node);

// Whether `occurrence`, lying inside the binding pattern `pattern`, is one of the names it binds
// (a default value or a property key is not).
bool pattern_binds_node(TSNode pattern, TSNode occurrence, std::string_view text, std::string_view name);
// Whether the pattern binds `name` anywhere.
bool pattern_binds_name(TSNode pattern, std::string_view text, std::string_view name);

// Whether the declaration node binds `name` in `space`.
bool declaration_binds_name(TSNode node, std::string_view text, std::string_view name, NameSpace space);

// Whether a `var` of `name` is declared below `node` without crossing into a nested function.
bool var_declared_in(TSNode node, std::string_view text, std::string_view name);

// Whether a type parameter named `name` stands at or below `node`.
bool type_parameters_bind_name(TSNode node, std::string_view text, std::string_view name);

// Whether the subtree at `node` uses `name` freely. Stops at the first use.
bool has_free_reference(TSNode node, std::string_view text, std::string_view name);

}  // namespace qor::move_symbol
