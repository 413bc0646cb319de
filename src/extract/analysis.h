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
// needs the incoming value, so such a name stays a parameter. Outside every function: none.
FreeVariables detect_free_variables(std::string_view source, const TSTree* tree, std::uint32_t start,
                                    std::uint32_t end, parser::LangId lang);

// Expression when the range returns a value; else Variable for the first name the range assigns
// that the rest of the scope reads (the scope ends with the enclosing function, else at
// `fallback_scope_end`); else Void.
ReturnKind detect_return_value(std::string_view source, const TSTree* tree, std::uint32_t start, std::uint32_t end,
                               std::optional<std::uint32_t> fallback_scope_end, parser::LangId lang);

}  // namespace qor::extract
