// Symbols of C and C++ files.
//
// C: function definitions and prototypes, named structs and enums with a body, typedef names and
// macros, as one flat list: no scopes, no parents, nothing exported (`static` or not).
//
// C++: free functions and prototypes, member functions declared or defined in class bodies,
// functions defined with a qualified name (`Widget::draw`: a method when the file declares the
// class, else a function), classes, structs, enums, namespaces (as type_alias) and class, struct
// and function templates. Scope chains name the enclosing classes, structs and namespaces, or the
// qualifier of a qualified name; the parent is the innermost entry. Nothing is exported.
// Typedefs, `using` aliases, macros, unions, variables and data members are not symbols.
//
// In both languages a function that returns a pointer (or in C++ a reference) is found below its
// pointer and reference declarators; C++ destructors, operators and names qualified more than once
// are symbols too, each by the rule of its plain sibling (constructor, method or function,
// qualified function).
#pragma once

#include <tree_sitter/api.h>

#include <string>
#include <string_view>
#include <vector>

#include "parser/extract.h"
#include "parser/symbol.h"

namespace qor::parser {

std::string_view c_symbol_query();
std::string_view cpp_symbol_query();

std::vector<Symbol> extract_c_symbols(TSNode root, std::string_view text, const CompiledQuery& query);
std::vector<Symbol> extract_cpp_symbols(TSNode root, std::string_view text, const CompiledQuery& query);

// The scopes of a tree index (tree_index.h) for C++: the named classes, structs and namespaces. A
// symbol's scope chain is then those around it, outermost first; a nested namespace name `a::b`
// stays one entry; anonymous scopes, unions, enums and functions open none.
TreeIndex::ScopeName cpp_scopes(std::string_view text);

// "a::B" -> ["a", "B"]; parts are trimmed and empty parts dropped ("::" -> []).
std::vector<std::string> split_qualified_name(std::string_view name);
// The last part of the split, or the whole text trimmed when there is none.
std::string last_qualified_segment(std::string_view name);

// The template header's first line and the templated item's first line, joined by a line feed.
std::string template_signature(TSNode template_declaration, TSNode item, std::string_view text);

}  // namespace qor::parser
