// The tree walkers of extraction and inlining: which function encloses an offset, which names a
// range declares, uses, assigns or returns, and whether it refers to `this` or `self`.
//
// Everything here is pure and answers for TypeScript, TSX, JavaScript and Python: LangId Python
// picks the Python rules, every other value the JavaScript-family rules. Each call reads a source
// text and a node of a tree parsed from exactly that text; offsets are bytes and ranges [from, to)
// exclude their end. A walker over a range looks only at the nodes that overlap it, so its cost
// follows the range (plus one descent from the start node), not the file.
//
// No walker recurses: generated files nest deeper than any thread's stack, so every walk keeps
// its path on the heap. Nothing here reports errors; an absent field or parent contributes
// nothing.
#pragma once

#include <tree_sitter/api.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "parser/languages.h"

namespace qor::extract {

using NameSet = std::unordered_set<std::string>;
using NameList = std::vector<std::string>;  // document order; repeats kept

// How a variable that an extracted function hands back was declared.
enum class DeclKind { Const, Let, Var, Assignment };

struct Assignment {
  std::string name;
  DeclKind kind;
  bool operator==(const Assignment&) const = default;
};

std::string_view node_text(std::string_view source, TSNode node);

// The function kinds: Python `function_definition` and `lambda`; JavaScript-family
// `arrow_function`, `method_definition`, `function_expression`, `function_declaration` and the two
// generator forms.
bool is_function_node(TSNode node, parser::LangId lang);

// The property name of a member access (`attribute` of a Python attribute, `property` of a
// JavaScript member_expression).
bool is_member_property(TSNode node, parser::LangId lang);

// The child of `node` that holds `offset` (start <= offset < end), or the null node. Siblings do
// not overlap, so there is one at most; the cursor jumps to it rather than counting children, which
// would cost the square of a module's statements.
TSNode child_holding(TSNode node, std::uint32_t offset);

// The innermost function around `offset` below `node`. In the JavaScript family a
// `lexical_declaration` whose declarator around the offset holds a function value counts too, so
// an offset on the name of `const f = () => ...` finds the declaration.
std::optional<TSNode> find_enclosing_function(TSNode node, std::uint32_t offset, parser::LangId lang);

// Adds every name bound by a declaration whose bound names lie inside [from, to]: Python
// assignments (not augmented ones), `for`, `with` and `except` targets, nested `def` and `class`
// names; JavaScript declarators (destructured names included), `for…of`/`for…in` heads that
// declare, `catch` parameters, nested function and class declarations. Comprehension targets
// and the parameters of nested functions do not declare in the surrounding scope.
void collect_declarations(TSNode node, std::string_view source, std::uint32_t from, std::uint32_t to,
                          parser::LangId lang, NameSet& out);

// Every name a function's parameter list binds: plain, typed, defaulted, splat (Python, except
// `self`); plain, defaulted, rest and destructured (JavaScript family). For a JavaScript
// `lexical_declaration`, the parameters of its arrow-function values.
void collect_parameters(TSNode function_node, std::string_view source, parser::LangId lang, NameSet& out);
void collect_parameter_names(TSNode parameters_node, std::string_view source, parser::LangId lang, NameSet& out);

// Identifiers lying inside [from, to], in document order, except member properties. A builtin's
// name is kept: what makes a name a variable is a binding in scope, whatever global shares it.
// An object shorthand (`{total}`) is a read of its name.
void collect_identifiers(TSNode node, std::string_view source, std::uint32_t from, std::uint32_t to,
                         parser::LangId lang, NameList& out);

// A `this` node (JavaScript family) or a `self` identifier outside a parameter list (Python)
// lying inside [from, to].
bool contains_this_or_self(TSNode node, std::string_view source, std::uint32_t from, std::uint32_t to,
                           parser::LangId lang);

// Assignments to plain names whose target lies inside [from, to], in document order: Python
// assignments and augmented assignments; JavaScript declarators (by their keyword) and plain or
// augmented assignment expressions.
void collect_assignments(TSNode node, std::string_view source, std::uint32_t from, std::uint32_t to,
                         parser::LangId lang, std::vector<Assignment>& out);
// `const`/`let` by the keyword of a `lexical_declaration`, `var` for a `variable_declaration`,
// `Const` otherwise.
DeclKind declaration_kind(TSNode declarator);

// The expression of the first `return` with a value lying inside [from, to], trimmed and without
// trailing ";". Returns of functions that begin inside the range return from those functions, not
// from the range, and are not looked at.
std::optional<std::string> find_return_expression(TSNode node, std::string_view source, std::uint32_t from,
                                                  std::uint32_t to);

}  // namespace qor::extract
