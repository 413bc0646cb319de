// Symbols of Go files: top-level functions, methods (parent and scope: the receiver's type) and
// named type declarations as struct, interface or type_alias. A name is exported when its first
// character is upper case. Constants, variables, fields, interface method lists and `type A = B`
// aliases are not symbols.
#pragma once

#include <tree_sitter/api.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "parser/extract.h"
#include "parser/symbol.h"

namespace qor::parser {

std::string_view go_symbol_query();

std::vector<Symbol> extract_go_symbols(TSNode root, std::string_view text, const CompiledQuery& query);

// The receiver type of a method_declaration: the first type_identifier, in pre-order, of its first
// parameter list ("Server" for `(s *Server)`, "Stack" for `(s *Stack[T])`).
std::optional<std::string> go_receiver_type(TSNode method, std::string_view text);

// Whether the first character of a name has the Unicode upper-case property.
bool go_name_is_exported(std::string_view name);

}  // namespace qor::parser
