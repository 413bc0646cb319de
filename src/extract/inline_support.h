// What inline_symbol asks before it puts a function's body in place of a call: may the function be
// inlined at all (one return at most), which names would the body declare a second time in the
// caller's scope, and the body's text with each parameter replaced by its argument. Pure; each
// call parses only the body text it is given, with a parser of its own.
#pragma once

#include <tree_sitter/api.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "parser/languages.h"

namespace qor::extract {

// Parameter name -> the argument text that takes its place.
using ParameterMap = std::unordered_map<std::string, std::string>;

struct ScopeConflict {
  std::string name;
  std::string suggested_name;  // name + "_inlined"
  bool operator==(const ScopeConflict&) const = default;
};

struct ReturnCount {
  bool multiple = false;
  std::size_t count = 0;
  bool operator==(const ReturnCount&) const = default;
};

// The body with every use of a parameter replaced by its argument. Left alone: uses inside nested
// functions and lambdas, member properties, declared names and keyword-argument names, and a
// parameter that a block of the body declares again (in that whole block and the blocks inside
// it). A shorthand property `{a}` is a use and becomes `{a: <argument>}`. An argument that is not a single primary expression (name, literal, call, member or index
// access, bracketed text) is put in parentheses unless it stands alone in an argument list or in
// parentheses already, so `mul(x + 1, 2)` over `a * b` gives `(x + 1) * 2`. A body that does not
// parse comes back unchanged.
std::string substitute_params(std::string_view body, const ParameterMap& parameters, parser::LangId lang);

// How the body uses each parameter, by the rules of substitute_params.
struct ParameterUse {
  std::size_t count = 0;         // the places substitute_params replaces
  bool in_nested_function = false;  // read or written inside a nested function or lambda
  bool assigned = false;         // the body assigns to it, updates it or loops over it
};
using ParameterUses = std::unordered_map<std::string, ParameterUse>;

// An entry for every parameter of the map. Inside a nested function only the names that
// function does not bind as its own parameters count; such a use would see the caller's variable
// once the body stands in the caller, so it cannot be substituted there.
ParameterUses parameter_uses(std::string_view body, const ParameterMap& parameters, parser::LangId lang);

// Whether evaluating the node may change state or give a new value each time: it holds a call,
// `new`, an assignment, an update, `await` or `yield` outside any nested function.
bool has_effects(TSNode node, parser::LangId lang);

// Whether the text reads as one primary expression (name, literal, call, member or index access,
// bracketed text), which needs no parentheses wherever an expression may stand.
bool is_primary_expression(std::string_view text, parser::LangId lang);

// The names the body declares that the call site's scope declares too (the function around the
// call site, with its parameters, else the whole file), sorted by name, byte order.
std::vector<ScopeConflict> detect_scope_conflicts(std::string_view caller_source, const TSTree* caller_tree,
                                                  std::uint32_t call_offset, std::string_view body,
                                                  parser::LangId lang);

// A JavaScript arrow function with an expression body has none; otherwise the count of
// count_return_statements, multiple above one.
ReturnCount detect_multiple_returns(TSNode function_node, parser::LangId lang);

// Return statements below `node`, not looking into nested arrow functions, methods and function
// declarations or definitions (function expressions and lambdas are looked into).
std::size_t count_return_statements(TSNode node);

}  // namespace qor::extract
