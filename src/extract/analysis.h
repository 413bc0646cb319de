// The two questions extract_function asks of a selected range [start, end) of a TypeScript, TSX,
// JavaScript or Python file: which names must become parameters of the new function, and what
// the function must give back. Pure functions over a text and the tree parsed from exactly it.
//
// The enclosing scope of a range is the innermost function around its start; its cost, not the
// file's, bounds the work beyond the range itself.
#pragma once

#include <tree_sitter/api.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "extract/walkers.h"
#include "parser/languages.h"

namespace qor::extract {

// What an extracted function returns.
struct ReturnKind {
  enum class Kind { Expression, Variable, Void };
  Kind kind = Kind::Void;
  // Expression: the returned expression's text. Variable: the variable's name.
  std::string text;
  // Variable only: how the range declares it, which decides the call's form.
  DeclKind decl = DeclKind::Const;

  static ReturnKind expression(std::string text) { return {Kind::Expression, std::move(text), DeclKind::Const}; }
  static ReturnKind variable(std::string name, DeclKind decl) { return {Kind::Variable, std::move(name), decl}; }
  static ReturnKind none() { return {}; }
  bool operator==(const ReturnKind&) const = default;
};

// "expression", "variable" or "void", as the extract_function answer writes them.
std::string_view return_kind_name(ReturnKind::Kind kind);

struct FreeVariables {
  // The names the range reads from its enclosing function, in order of first use, each once.
  std::vector<std::string> parameters;
  // The range refers to `this` (JavaScript family) or `self` (Python).
  bool has_this_or_self = false;
};

// Parameters: the names used in the range that the enclosing function declares before the range
// or binds in its parameter list, and that the range does not declare itself. A Python range that
// reads a name before rebinding it (`count = count + 1`, or a rebinding under a condition) still
// needs the incoming value, so such a name stays a parameter. Outside every function: none, but
// for such a Python name that the module binds before the range.
FreeVariables detect_free_variables(std::string_view source, const TSTree* tree, std::uint32_t start,
                                    std::uint32_t end, parser::LangId lang);

// Expression when the range returns a value; else Variable for the first name the range assigns
// that the rest of the scope reads (the scope ends with the enclosing function, else at
// `fallback_scope_end`); else Void.
ReturnKind detect_return_value(std::string_view source, const TSTree* tree, std::uint32_t start, std::uint32_t end,
                               std::optional<std::uint32_t> fallback_scope_end, parser::LangId lang);

// The names the range binds (assigns, or declares outside the functions it holds) that the rest of
// its scope reads (the scope as in detect_return_value), in order of first binding, each once. One
// call hands back at most one value, so a second name here is a value the code after the range
// would lose.
std::vector<std::string> bound_names_read_after(std::string_view source, const TSTree* tree, std::uint32_t start,
                                                std::uint32_t end, std::optional<std::uint32_t> fallback_scope_end,
                                                parser::LangId lang);

// Why control flow in the range cannot be carried by one call of a plain function, or none: a
// `return` without a value, or one that is not the range's last statement (the call either always
// returns or never does); `await` or `yield` (the new function is neither async nor a generator);
// `break` or `continue` whose loop, switch or label lies outside the range. Functions that begin
// in the range have their own control flow and are not looked into. Lines in the text are 1-based.
std::optional<std::string> control_flow_obstacle(std::string_view source, const TSTree* tree, std::uint32_t start,
                                                 std::uint32_t end, parser::LangId lang);

// Whether `name` already means something where a function declared at `offset` would live (the
// innermost function around the offset that begins before it, else the whole tree): a name
// declared, bound or read there, nested scopes included. A new declaration of that name would
// shadow it or be shadowed. Property names, Python keyword-argument names and the names of methods
// do not count, as a plain function does not meet them.
bool name_in_use(std::string_view source, const TSTree* tree, std::uint32_t offset, std::string_view name,
                 parser::LangId lang);

}  // namespace qor::extract
