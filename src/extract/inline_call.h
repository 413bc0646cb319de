// inline_symbol's analysis: one call of a TypeScript, JavaScript or Python function replaced by the
// function's body, the arguments in place of the parameters. The definition and every other call
// stay as they are. A wrong inline still parses and then computes something else, so whatever
// cannot be carried over exactly (effects evaluated a different number of times, a parameter the
// body rebinds, a `this` that would change, a return that is not the body's last statement, a
// body of statements where only an expression may stand) is refused rather than approximated.
//
// `inline_call` runs the whole analysis; the pieces below it are exposed for the tests. All are
// pure functions over one text and the tree parsed from exactly it (a body is parsed with a parser
// of its own); any thread.
#pragma once

#include <tree_sitter/api.h>
#include <tl/expected.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "extract/inline_support.h"
#include "extract/refused.h"
#include "parser/languages.h"
#include "parser/symbol.h"

namespace qor::extract {

struct DestructuredBinding {
  std::string name;
  std::string access;  // from the argument to the name: ".b.c", "[0]"
  bool operator==(const DestructuredBinding&) const = default;
};

// One parameter of the inlined function.
struct InlineParam {
  enum class Kind { Simple, Destructured, Rest, Unsupported };
  Kind kind = Kind::Simple;
  std::string name;                            // Simple, Rest
  std::optional<std::string> default_value;    // Simple
  std::vector<DestructuredBinding> bindings;   // Destructured
  std::string reason;                          // Unsupported: the refusal's text

  static InlineParam simple(std::string name, std::optional<std::string> default_value = std::nullopt) {
    return {Kind::Simple, std::move(name), std::move(default_value), {}, {}};
  }
  static InlineParam rest(std::string name) { return {Kind::Rest, std::move(name), std::nullopt, {}, {}}; }
  static InlineParam destructured(std::vector<DestructuredBinding> b) {
    return {Kind::Destructured, {}, std::nullopt, std::move(b), {}};
  }
  static InlineParam unsupported(std::string reason) { return {Kind::Unsupported, {}, std::nullopt, {}, std::move(reason)}; }
  bool operator==(const InlineParam&) const = default;
};

// A JavaScript-family parameter node: none for punctuation and forms that bind nothing.
std::optional<InlineParam> parse_param(TSNode node, std::string_view text);
// Appends the names a pattern binds with their access from `base`; false for a pattern that
// cannot be read as plain property and index accesses (rest elements, computed keys).
bool destructured_bindings(TSNode node, std::string_view text, const std::string& base,
                           std::vector<DestructuredBinding>& out);

struct ParamsAndBody {
  std::vector<InlineParam> params;
  // Dedented. An arrow function's expression body reads as `return <expr>;`; a Python docstring
  // is left out.
  std::string body;
};
ParamsAndBody params_and_body(TSNode function, std::string_view text, parser::LangId lang);

// The function node at `offset` (the outermost of `kinds` holding it; an exported or declared
// arrow function counts).
std::optional<TSNode> find_function_node(TSNode node, std::uint32_t offset, const std::vector<std::string_view>& kinds);

// The outermost call of `symbol` (by its short callee name) starting in [line_start, line_end).
std::optional<TSNode> find_call_on_line(TSNode root, std::string_view symbol, std::string_view text,
                                        std::uint32_t line_start, std::uint32_t line_end, std::string_view call_kind);

struct CallContext {
  std::string kind;  // "return", "assignment" or "standalone"
  TSNode node;       // what is rewritten: the statement holding the call, or the call itself
  std::optional<std::string> target;  // "assignment": what receives the value
  bool in_expression = false;         // `node` is the call itself, inside a larger expression
};
CallContext classify_call_site(TSNode call, std::string_view text);

struct Argument {
  std::string text;                    // as written (a keyword argument's value only)
  std::optional<std::string> keyword;  // Python `name=value`
  bool spread = false;                 // `...xs`, `*xs`, `**kw`
  bool effects = false;                // has_effects of the argument
};
// The call's arguments in order, comments left out.
std::vector<Argument> call_arguments(TSNode call, std::string_view text, parser::LangId lang);

struct Substitutions {
  ParameterMap map;
  std::unordered_set<std::string> effectful;  // parameters whose value has effects
};
// Arguments bound to parameters: by position, then Python keywords by name. A parameter without
// an argument takes its default, else `undefined` (JavaScript); Python refuses it, as the call
// itself would fail. The error is the param_mismatch reason.
tl::expected<Substitutions, std::string> build_substitutions(const std::vector<InlineParam>& params,
                                                             const std::vector<Argument>& args, parser::LangId lang);

// A body split at its final top-level return.
struct BodyParts {
  std::string statements;            // what runs before the value, trimmed
  std::optional<std::string> value;  // the returned expression; none without one
  bool sequence = false;             // the value is a comma sequence or a Python tuple without brackets
};
// Refuses (the reason text) a return that is not the body's last top-level statement.
tl::expected<BodyParts, std::string> split_body(std::string_view body, parser::LangId lang);

// The text that takes the place of `context.node`, and whether the replaced range begins at the
// start of its line (the indentation included) rather than at the node. The error is an
// invalid_request reason.
struct Replacement {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  std::string text;
};
tl::expected<Replacement, std::string> render_replacement(const BodyParts& body, const CallContext& context,
                                                          TSNode call, std::string_view text, parser::LangId lang);

bool is_simple_identifier(std::string_view text);

// What an inline request names: the function (its name, and its range as the resolver found it
// in this file), the file as the request wrote it, and the 1-based line of the call.
struct InlineRequest {
  std::string_view symbol;
  std::string_view file;
  parser::SymbolRange range;
  std::uint32_t call_site_line = 0;
};

struct Inlined {
  Replacement replacement;  // with CRLF line ends when the file has them
  std::string call_context;  // CallContext::kind
  std::size_t substitutions = 0;
};

// The replacement of the request's call by the function's body in `text` (parsed as `tree`), or
// why it is refused: symbol_not_found (no function node), call_not_found, multiple_returns,
// scope_conflict, param_mismatch (arguments that do not bind, or bind where the body could not
// keep their meaning) and invalid_request (anything else the body or the call site cannot carry).
tl::expected<Inlined, Refused> inline_call(std::string_view text, const TSTree* tree, parser::LangId lang,
                                           const InlineRequest& request);

}  // namespace qor::extract
