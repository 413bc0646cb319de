/*
 * Replaces one call with the body of the function it calls, working on a tree-sitter tree and the
 * byte offsets of its nodes. The steps run in a fixed order: find the definition, refuse what it
 * rules out, find and classify the call, bind arguments to parameters, check the body against the
 * caller's scope, substitute, split the body into statements and a final value, and render the
 * text. Each step hands its result on or ends the run with a refusal, so a replacement exists only
 * after the checks have passed. The source itself is not edited here; the result is a byte range
 * and its new text.
 */
#include "extract/inline_call.h"

#include <algorithm>
#include <array>
#include <memory>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "calls/call_sites.h"
#include "edit/primitives.h"
#include "extract/generate.h"
#include "extract/nodes.h"
#include "extract/walkers.h"
#include "parser/file_parser.h"
#include "parser/tree_walk.h"
#include "support/text.h"

namespace qor::extract {
using nlohmann::json;
using parser::LangId;

namespace {

// A missing field gives the null node, whose kind reads as none.
std::string_view kind_of(TSNode node) { return ts_node_is_null(node) ? std::string_view() : ts_node_type(node); }
using detail::field;
// Since a null node has an empty kind, the result of field() can be tested here without a null
// check first.
bool is_kind(TSNode node, std::string_view kind) { return kind_of(node) == kind; }
std::string_view text_of(std::string_view text, TSNode node) { return node_text(text, node); }
std::string trimmed(std::string_view s) { return std::string(text::trim_whitespace(s)); }
// The range is half-open: an offset equal to a node's end belongs to whatever follows, so two
// adjacent siblings cannot both hold it.
bool contains(TSNode node, std::uint32_t offset) {
  return ts_node_start_byte(node) <= offset && offset < ts_node_end_byte(node);
}
bool is_python(LangId lang) { return lang == LangId::Python; }

// Removes the indentation every non-blank line shares; blank lines become empty.
std::string dedent(std::string_view text) {
  const std::string common = common_indent(text);
  std::string out;
  bool first = true;
  for (std::string_view line : text::split_lines(text)) {
    // The separator goes in front of each line but the first, so blank lines keep their place and
    // no newline is added at the end.
    if (!first) out += '\n';
    first = false;
    if (text::trim_whitespace(line).empty()) continue;
    // A non-blank line starts with `common`, so exactly that prefix goes: "    a\n      b" becomes
    // "a\n  b".
    out += line.substr(std::min(common.size(), line.size()));
  }
  return out;
}

// Leading and trailing lines that hold only white space dropped.
std::string_view strip_blank_lines(std::string_view text) {
  // `start` moves only to the position after a newline, never into a line. The first line with
  // content therefore keeps its indentation, which dedent must see to measure it: "\n    a\n  "
  // gives "    a".
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') start = i + 1;
    else if (text[i] != ' ' && text[i] != '\t' && text[i] != '\r') break;
  }
  std::size_t end = text.size();
  while (end > start && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\n' || text[end - 1] == '\r'))
    --end;
  return text.substr(start, end - start);
}

// The arrow function of a `const f = (...) => ...` declaration: its first declarator holding one.
std::optional<TSNode> declared_arrow(TSNode declaration) {
  // In `const a = 1, f = () => 2` the first declarator is passed over, because its value is a
  // number, and the arrow of `f` is returned.
  const std::uint32_t count = ts_node_named_child_count(declaration);
  for (std::uint32_t i = 0; i < count; ++i) {
    TSNode declarator = ts_node_named_child(declaration, i);
    if (!is_kind(declarator, "variable_declarator")) continue;
    TSNode value = field(declarator, "value");
    if (is_kind(value, "arrow_function")) return value;
  }
  return std::nullopt;
}

bool has_kind(const std::vector<std::string_view>& kinds, std::string_view kind) {
  return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

// The first node of `kinds` that begins inside [from, to): a symbol's range may open with the
// comments and decorators in front of its definition.
std::optional<TSNode> first_function_in(TSNode root, std::uint32_t from, std::uint32_t to,
                                        const std::vector<std::string_view>& kinds) {
  std::optional<TSNode> found;
  parser::walk_preorder(root, parser::kMaxWalkDepth, [&](TSNode n, std::uint32_t) {
    // Subtrees wholly outside the range are skipped. A node that begins before `from` but reaches
    // into the range is still descended into, since the function may be among its children.
    if (ts_node_end_byte(n) <= from || ts_node_start_byte(n) >= to) return parser::Walk::SkipChildren;
    if (ts_node_start_byte(n) >= from && has_kind(kinds, kind_of(n))) {
      found = n;
      return parser::Walk::Stop;
    }
    // A declaration is matched as a whole, so that `const f = () => ...` answers with its arrow
    // function and not with the declaration node. If it holds no arrow, the walk goes on into its
    // children.
    if (ts_node_start_byte(n) >= from && has_kind(kinds, "arrow_function") && is_kind(n, "lexical_declaration")) {
      if ((found = declared_arrow(n))) return parser::Walk::Stop;
    }
    return parser::Walk::Descend;
  });
  return found;
}

// An empty result means that there is nothing to bind: a leading `self`, or a node that is no
// parameter. Because `self` leaves no entry, the positions of the others match the call: for `def
// m(self, a)`, the call `self.m(1)` binds `1` to `a`.
std::optional<InlineParam> parse_python_param(TSNode node, std::string_view text, bool first) {
  std::string_view kind = kind_of(node);
  if (kind == "identifier") {
    if (first && text_of(text, node) == "self") return std::nullopt;
    return InlineParam::simple(std::string(text_of(text, node)));
  }
  if (kind == "typed_parameter") {
    // The annotated part need not be a name: in `*args: int` it is a splat pattern, which is
    // reported as unsupported.
    TSNode name = ts_node_named_child(node, 0);
    if (!is_kind(name, "identifier"))
      return InlineParam::unsupported(fmt::format("unsupported parameter `{}`", text_of(text, node)));
    if (first && text_of(text, name) == "self") return std::nullopt;
    return InlineParam::simple(std::string(text_of(text, name)));
  }
  if (kind == "default_parameter" || kind == "typed_default_parameter") {
    TSNode name = field(node, "name");
    TSNode value = field(node, "value");
    if (!is_kind(name, "identifier") || ts_node_is_null(value))
      return InlineParam::unsupported(fmt::format("unsupported parameter `{}`", text_of(text, node)));
    return InlineParam::simple(std::string(text_of(text, name)), trimmed(text_of(text, value)));
  }
  // These become entries of their own instead of being dropped. An entry keeps its position in the
  // list, and bind_parameter later answers with the reason stored in it.
  if (kind == "list_splat_pattern" || kind == "dictionary_splat_pattern" || kind == "keyword_separator" ||
      kind == "positional_separator" || kind == "tuple_pattern") {
    return InlineParam::unsupported(fmt::format("unsupported parameter `{}`", text_of(text, node)));
  }
  return std::nullopt;  // punctuation, comments
}

// The walk goes in source order, so the name in front of a default wins: in `a = b` the result is
// `a`. No identifier at all gives an empty result.
std::optional<std::string> first_identifier(TSNode node, std::string_view text) {
  std::optional<std::string> name;
  parser::walk_preorder(node, parser::kMaxWalkDepth, [&](TSNode n, std::uint32_t) {
    if (is_kind(n, "identifier") || is_kind(n, "shorthand_property_identifier_pattern")) {
      name = std::string(text_of(text, n));
      return parser::Walk::Stop;
    }
    return parser::Walk::Descend;
  });
  return name;
}

std::optional<InlineParam> rest_param(TSNode node, std::string_view text) {
  if (auto name = first_identifier(node, text)) return InlineParam::rest(*name);
  return std::nullopt;
}

// The first statement of a Python body when it is a docstring.
bool is_docstring(TSNode statement) {
  return is_kind(statement, "expression_statement") && ts_node_named_child_count(statement) == 1 &&
         is_kind(ts_node_named_child(statement, 0), "string");
}

std::string python_body(TSNode body, std::string_view text) {
  TSNode first = ts_node_named_child(body, 0);
  const std::uint32_t count = ts_node_named_child_count(body);
  // The docstring is left out only when another statement follows it. A body that holds nothing
  // else keeps it as its text.
  if (count > 1 && is_docstring(first)) first = ts_node_named_child(body, 1);
  if (ts_node_is_null(first)) return {};
  // The start is moved back to the beginning of its line so that dedent sees the first line's
  // indentation. Starting at the statement would give "a\n    b", whose first line has no
  // indentation, and nothing would be removed from the second.
  std::uint32_t start = ts_node_start_byte(first);
  std::uint32_t line_start = start;
  while (line_start > 0 && text[line_start - 1] != '\n') --line_start;
  // A body on the `def` line itself begins at its statement, not at the line.
  if (text::trim_whitespace(text.substr(line_start, start - line_start)).empty()) start = line_start;
  const std::uint32_t end = std::min<std::uint32_t>(ts_node_end_byte(body), static_cast<std::uint32_t>(text.size()));
  return dedent(text.substr(start, end - start));
}

bool is_statement_container(TSNode node) {
  // The kinds whose children are statements in a row, so that several can stand where one stood.
  // The branch of a brace-less `if (x) f();` has the `if` itself as its parent and does not
  // qualify.
  static constexpr std::array<std::string_view, 7> kContainers = {
      "program", "statement_block", "switch_case", "switch_default", "module", "block", "class_static_block"};
  return std::find(kContainers.begin(), kContainers.end(), kind_of(node)) != kContainers.end();
}

std::string_view no_value(LangId lang) { return is_python(lang) ? "None" : "undefined"; }

// A value that would read differently written straight into a statement: a sequence, or
// JavaScript text that an expression statement would take for a block, function or class.
bool needs_statement_parens(const BodyParts& body, std::string_view value, const CallContext& context, LangId lang) {
  // Without parentheses, JavaScript would read `x = a, b` as `(x = a), b` and assign the wrong
  // value.
  if (body.sequence) return true;
  if (is_python(lang) || !is_kind(context.node, "expression_statement") || context.kind != "standalone") return false;
  // This compares prefixes, not whole words, so a value such as `classify(x)` gets parentheses
  // too; they do not change what it means.
  for (std::string_view start : {"{", "function", "class"})
    if (value.substr(0, start.size()) == start) return true;
  return false;
}

// Where an expression stands alone already: an argument of its own, or inside brackets.
bool delimits_alone(TSNode parent) {
  std::string_view kind = kind_of(parent);
  return kind == "arguments" || kind == "argument_list" || kind == "parenthesized_expression";
}

// Lines after the first moved right by `indent`; blank ones stay empty.
std::string indent_following_lines(std::string_view value, std::string_view indent) {
  // The first line continues the line on which the call stands, so only the lines after it need
  // the indentation of that statement.
  std::string out;
  bool first = true;
  for (std::string_view line : text::split_lines(value)) {
    if (!first) {
      out += '\n';
      if (!text::trim_whitespace(line).empty()) out += indent;
    }
    first = false;
    out += line;
  }
  return out;
}

// Three signs are checked, from cheap to costly: the node's kind, an `async` or `*` token among
// its direct children, and a `yield` in its body. The last is needed for Python, where nothing in
// the `def` line marks a generator.
bool is_async_or_generator(TSNode function, LangId lang) {
  std::string_view kind = kind_of(function);
  if (kind == "generator_function_declaration" || kind == "generator_function") return true;
  const std::uint32_t count = ts_node_child_count(function);
  for (std::uint32_t i = 0; i < count; ++i) {
    TSNode child = ts_node_child(function, i);
    // Keywords and punctuation are unnamed nodes whose type is their own spelling, so the named
    // children can be passed over.
    if (ts_node_is_named(child)) continue;
    if (is_kind(child, "async") || is_kind(child, "*")) return true;
  }
  bool yields = false;
  TSNode body = field(function, "body");
  if (ts_node_is_null(body)) return false;
  parser::walk_preorder(body, parser::kMaxWalkDepth, [&](TSNode n, std::uint32_t depth) {
    // A `yield` in a nested function makes that function a generator, not this one.
    if (depth > 0 && is_function_node(n, lang)) return parser::Walk::SkipChildren;
    if (is_kind(n, "yield") || is_kind(n, "yield_expression")) {
      yields = true;
      return parser::Walk::Stop;
    }
    return parser::Walk::Descend;
  });
  return yields;
}

// What in the body names the function's own call frame rather than a variable (`arguments`,
// `super`, `new.target`, Python's `global` and `nonlocal`): inlined, it would name the caller's.
std::optional<std::string> frame_reference(TSNode body, std::string_view text, LangId lang) {
  std::optional<std::string> found;
  parser::walk_preorder(body, parser::kMaxWalkDepth, [&](TSNode n, std::uint32_t depth) {
    std::string_view kind = kind_of(n);
    // Arrow functions share the frame around them; other nested functions have their own.
    if (depth > 0 && kind != "arrow_function" && is_function_node(n, lang)) return parser::Walk::SkipChildren;
    if (is_python(lang)) {
      // The keyword is cut out of the node kind: `global_statement` gives `global`. Python's
      // `super` has no node kind of its own, so the next line finds it by its text.
      if (kind == "global_statement" || kind == "nonlocal_statement") found = std::string(kind.substr(0, kind.find('_')));
      if (kind == "identifier" && text_of(text, n) == "super") found = "super";
    } else if (kind == "super" || kind == "meta_property") {
      found = std::string(text_of(text, n));
    } else if (kind == "identifier" && text_of(text, n) == "arguments") {
      found = "arguments";
    }
    // The first hit ends the walk, as one reason is enough to refuse.
    return found ? parser::Walk::Stop : parser::Walk::Descend;
  });
  return found;
}

// A name the body reads from around its definition that the function around the call declares
// for itself: inlined, the body would read the caller's variable instead.
std::optional<std::string> captured_name(TSNode root, TSNode function, TSNode body, std::uint32_t call_offset,
                                         std::string_view text, LangId lang) {
  // A call outside any function has no caller whose local names could get in the way, so there is
  // nothing to check.
  auto caller = find_enclosing_function(root, call_offset, lang);
  if (!caller || ts_node_is_null(body)) return std::nullopt;
  // A definition inside the caller's function sees the caller's names already.
  if (ts_node_start_byte(function) >= ts_node_start_byte(*caller) && ts_node_end_byte(function) <= ts_node_end_byte(*caller))
    return std::nullopt;
  NameSet caller_names;
  // The whole extent of the caller is searched, not only the part before the call, because a name
  // declared further down can still be local to the entire function.
  collect_declarations(*caller, text, ts_node_start_byte(*caller), ts_node_end_byte(*caller), lang, caller_names);
  collect_parameters(*caller, text, lang, caller_names);
  NameSet own;
  collect_declarations(function, text, ts_node_start_byte(function), ts_node_end_byte(function), lang, own);
  collect_parameters(function, text, lang, own);
  NameList used;
  collect_identifiers(body, text, ts_node_start_byte(body), ts_node_end_byte(body), lang, used);
  // If the body reads a module-level `limit` and the caller has its own `const limit = 5`, the
  // name is in `caller_names` but not in `own`, and it is returned. The function's own parameters
  // and locals are in `own` and pass.
  for (const auto& name : used)
    if (!own.count(name) && caller_names.count(name)) return name;
  return std::nullopt;
}

bool has_decorator(TSNode function) {
  const std::uint32_t count = ts_node_named_child_count(function);
  for (std::uint32_t i = 0; i < count; ++i)
    if (is_kind(ts_node_named_child(function, i), "decorator")) return true;
  return false;
}

// `this.m()` / `self.m()`: the receiver the body's own `this` or `self` stands for.
bool receiver_is_this_or_self(TSNode call, std::string_view text, LangId lang) {
  // Only a direct receiver counts. In `this.a.m()` the object is the member expression `this.a`,
  // so the answer is no. Python's `self` is an ordinary identifier and has to be compared by text,
  // while `this` has its own node kind.
  TSNode callee = field(call, "function");
  if (is_python(lang)) {
    TSNode object = field(callee, "object");
    return is_kind(callee, "attribute") && is_kind(object, "identifier") && text_of(text, object) == "self";
  }
  return is_kind(callee, "member_expression") && is_kind(field(callee, "object"), "this");
}

// The receiver of a method call (`obj` of obj.m()), dropped with the call.
std::optional<TSNode> receiver_of(TSNode call, LangId lang) {
  // A plain `f()` has an identifier as its callee and so gives no receiver.
  TSNode callee = field(call, "function");
  if (is_kind(callee, is_python(lang) ? "attribute" : "member_expression")) return field(callee, "object");
  return std::nullopt;
}

// Only `param_mismatch` carries structured detail, the symbol and the bare reason. For the other
// codes the message is all there is.
Refused cannot_inline(std::string_view code, std::string_view symbol, const std::string& reason) {
  const std::string message = fmt::format("cannot inline '{}': {}", symbol, reason);
  if (code == "param_mismatch") {
    return {std::string(code), message, json{{"symbol", std::string(symbol)}, {"reason", reason}}};
  }
  return {std::string(code), message, nullptr};
}

}  // namespace

// Tells a bare variable from text that does more, such as `a.b` or `f()`. Only ASCII letters,
// digits, `_` and `$` are accepted, so a name with other characters is answered with false and
// treated as not simple.
bool is_simple_identifier(std::string_view text) {
  if (text.empty()) return false;
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$'; };
  if (!letter(text.front())) return false;
  return std::all_of(text.begin() + 1, text.end(), [&](char c) { return letter(c) || (c >= '0' && c <= '9'); });
}

// Walks the pattern recursively and carries the access path down in `base`. parse_param starts it
// with an empty path, so `{a: {b}, c}` records `b` as `.a.b` and `c` as `.c`; bind_destructured
// later puts the argument in front. False means that some part has no such path. `out` may then
// already hold some bindings, and the caller must discard them.
bool destructured_bindings(TSNode node, std::string_view text, const std::string& base,
                           std::vector<DestructuredBinding>& out) {
  std::string_view kind = kind_of(node);
  if (kind == "identifier" || kind == "shorthand_property_identifier_pattern") {
    out.push_back({std::string(text_of(text, node)), base});
    return true;
  }
  if (kind == "assignment_pattern") {
    TSNode left = field(node, "left");
    if (ts_node_is_null(left)) left = field(node, "pattern");
    return !ts_node_is_null(left) && destructured_bindings(left, text, base, out);
  }
  const bool array = kind == "array_pattern";
  if (!array && kind != "object_pattern") return false;
  std::size_t index = 0;
  const std::uint32_t count = ts_node_child_count(node);
  for (std::uint32_t i = 0; i < count; ++i) {
    TSNode child = ts_node_child(node, i);
    std::string_view child_kind = kind_of(child);
    if (!ts_node_is_named(child) || child_kind == "comment") continue;
    // A rest element collects whatever the others leave over, and no single access path can
    // express that.
    if (child_kind == "rest_pattern") return false;
    if (array) {
      if (!destructured_bindings(child, text, fmt::format("{}[{}]", base, index++), out)) return false;
      continue;
    }
    if (child_kind == "pair_pattern" || child_kind == "pair") {
      const std::string key = trimmed(text_of(text, field(child, "key")));
      // A quoted or computed key cannot follow a dot, so only a plain name is accepted.
      if (!is_simple_identifier(key)) return false;
      TSNode value = field(child, "value");
      if (ts_node_is_null(value)) value = field(child, "pattern");
      if (ts_node_is_null(value) || !destructured_bindings(value, text, base + "." + key, out)) return false;
    } else if (child_kind == "shorthand_property_identifier_pattern" || child_kind == "identifier") {
      const std::string name(text_of(text, child));
      out.push_back({name, fmt::format("{}.{}", base, name)});
    } else if (child_kind == "object_assignment_pattern") {
      auto name = first_identifier(child, text);
      if (!name) return false;
      out.push_back({*name, fmt::format("{}.{}", base, *name)});
    } else {
      return false;
    }
  }
  return true;
}

// An empty result means that the node is no parameter, and params_and_body adds no entry for it. A
// parameter that is understood but cannot be inlined comes back as an unsupported entry with its
// reason.
std::optional<InlineParam> parse_param(TSNode node, std::string_view text) {
  std::string_view kind = kind_of(node);
  if (kind == "identifier") return InlineParam::simple(std::string(text_of(text, node)));
  if (kind == "rest_pattern") return rest_param(node, text);
  if (kind == "object_pattern" || kind == "array_pattern") {
    std::vector<DestructuredBinding> bindings;
    if (destructured_bindings(node, text, "", bindings)) return InlineParam::destructured(std::move(bindings));
    return InlineParam::unsupported(fmt::format("unsupported destructured parameter `{}`", text_of(text, node)));
  }
  // TypeScript wraps the pattern together with its type and default. The type is dropped here: `x:
  // number = 1` becomes `x` with the default `1`, and a pattern without a default goes through
  // parse_param again on its own.
  if (kind == "required_parameter" || kind == "optional_parameter") {
    TSNode pattern = field(node, "pattern");
    TSNode value = field(node, "value");
    // The dots are looked for in the text of the wrapper, before the default and pattern cases, so
    // that a rest parameter is not taken for a plain one.
    if (text_of(text, node).substr(0, 3) == "...") {
      if (ts_node_is_null(pattern)) return std::nullopt;
      return rest_param(pattern, text);
    }
    if (!ts_node_is_null(value) && is_kind(pattern, "identifier"))
      return InlineParam::simple(std::string(text_of(text, pattern)), trimmed(text_of(text, value)));
    if (ts_node_is_null(pattern)) return std::nullopt;
    return parse_param(pattern, text);
  }
  if (kind == "assignment_pattern") {
    // Both pairs of field names, `left` and `right` or `pattern` and `value`, are tried, so either
    // shape of the node can be read.
    TSNode left = field(node, "left");
    if (ts_node_is_null(left)) left = field(node, "pattern");
    if (ts_node_is_null(left))
      return InlineParam::unsupported(fmt::format("unsupported default parameter `{}`", text_of(text, node)));
    TSNode right = field(node, "right");
    if (ts_node_is_null(right)) right = field(node, "value");
    if (!ts_node_is_null(right) && is_kind(left, "identifier"))
      return InlineParam::simple(std::string(text_of(text, left)), trimmed(text_of(text, right)));
    return parse_param(left, text);
  }
  return std::nullopt;
}

ParamsAndBody params_and_body(TSNode function, std::string_view text, LangId lang) {
  ParamsAndBody out;
  TSNode parameters = field(function, "parameters");
  if (ts_node_is_null(parameters)) parameters = field(function, "parameter");  // `x => x`
  if (is_kind(parameters, "identifier")) {
    out.params.push_back(InlineParam::simple(std::string(text_of(text, parameters))));
  } else if (!ts_node_is_null(parameters)) {
    const std::uint32_t count = ts_node_child_count(parameters);
    // Cleared after the first named parameter, whether or not it was kept, so only a leading
    // `self` is taken as the receiver.
    bool first = true;
    for (std::uint32_t i = 0; i < count; ++i) {
      TSNode child = ts_node_child(parameters, i);
      if (!ts_node_is_named(child) || is_kind(child, "comment")) continue;
      auto param = is_python(lang) ? parse_python_param(child, text, first) : parse_param(child, text);
      first = false;
      if (param) out.params.push_back(std::move(*param));
    }
  }
  TSNode body = field(function, "body");
  // A function node without a body still returns its parameters, with the body text left as it was
  // constructed.
  if (ts_node_is_null(body)) return out;
  if (is_python(lang)) {
    out.body = python_body(body, text);
  } else if (is_kind(body, "statement_block")) {
    std::string_view inner = text_of(text, body);
    inner = text::trim_whitespace(inner);
    // The braces go first, then the blank lines next to them, and only then is the rest dedented.
    // A one-line `{ return 1; }` thus ends as `return 1;`.
    if (inner.size() >= 2 && inner.front() == '{' && inner.back() == '}') inner = inner.substr(1, inner.size() - 2);
    out.body = dedent(strip_blank_lines(inner));
  } else {
    // An arrow with an expression body is rewritten as a return, so that the later steps see one
    // form: `x => x + 1` gives `return x + 1;`.
    out.body = fmt::format("return {};", text_of(text, body));
  }
  return out;
}

// Follows the chain of children that hold `offset` and returns a node of `kinds` met on the way.
// `path` remembers the nodes passed, for the second search below, and its length is capped like
// the depth of the other walks.
std::optional<TSNode> find_function_node(TSNode node, std::uint32_t offset, const std::vector<std::string_view>& kinds) {
  const bool arrows = has_kind(kinds, "arrow_function");
  std::vector<TSNode> path;
  TSNode current = node;
  while (!ts_node_is_null(current) && ts_node_end_byte(current) > offset && path.size() < parser::kMaxWalkDepth) {
    if (has_kind(kinds, kind_of(current)) && contains(current, offset)) return current;
    // An offset on the `export` keyword lies outside the declaration itself, so following the
    // offset would miss it. The children of the export are searched by kind instead.
    if (is_kind(current, "export_statement") && contains(current, offset)) {
      const std::uint32_t count = ts_node_named_child_count(current);
      for (std::uint32_t i = 0; i < count; ++i) {
        TSNode child = ts_node_named_child(current, i);
        if (has_kind(kinds, kind_of(child))) return child;
        if (arrows && is_kind(child, "lexical_declaration"))
          if (auto arrow = declared_arrow(child)) return arrow;
      }
    }
    path.push_back(current);
    // A zeroed node is the null node. If no child holds the offset, as on a leaf or on white space
    // between children, it stays null and ends the loop.
    TSNode next{};
    const std::uint32_t count = ts_node_child_count(current);
    for (std::uint32_t i = 0; i < count; ++i) {
      TSNode child = ts_node_child(current, i);
      if (contains(child, offset)) {
        next = child;
        break;
      }
    }
    current = next;
  }
  // Handles an offset on the `const` or the name of `const f = () => ...`, where the arrow
  // function does not hold the offset but the declaration does. Going backwards prefers the
  // innermost declaration.
  for (auto it = path.rbegin(); it != path.rend(); ++it) {
    if (arrows && is_kind(*it, "lexical_declaration") && contains(*it, offset))
      if (auto arrow = declared_arrow(*it)) return arrow;
  }
  return std::nullopt;
}

// The walk visits a node before its children, so in `f(f(1))` the outer call is the one found.
// With several calls of the same name on a line, it is the first in source order.
std::optional<TSNode> find_call_on_line(TSNode root, std::string_view symbol, std::string_view text,
                                        std::uint32_t line_start, std::uint32_t line_end, std::string_view call_kind) {
  std::optional<TSNode> found;
  parser::walk_preorder(root, parser::kMaxWalkDepth, [&](TSNode n, std::uint32_t) {
    const std::uint32_t start = ts_node_start_byte(n);
    if (ts_node_end_byte(n) <= line_start || start >= line_end) return parser::Walk::SkipChildren;
    // The call must begin on the line. One that begins above and only reaches into the line is not
    // taken, but its arguments are still searched.
    if (is_kind(n, call_kind) && start >= line_start && ts_node_end_byte(n) <= text.size()) {
      if (calls::callee_name(n, text) == std::optional<std::string>(std::string(symbol))) {
        found = n;
        return parser::Walk::Stop;
      }
    }
    return parser::Walk::Descend;
  });
  return found;
}

// Only the direct parent decides. `return f()` and `x = f()` are forms of their own, whereas in `x
// = f() + 1` the parent is the binary expression, so the call counts as part of an expression and
// only the call itself may be replaced.
CallContext classify_call_site(TSNode call, std::string_view text) {
  TSNode parent = ts_node_parent(call);
  std::string_view kind = kind_of(parent);
  // Climbs one level where the parent is wrapped in a statement, so that the node to replace
  // covers the keyword and the semicolon: for `const x = f();` it is the whole declaration.
  // Otherwise the assignment itself is used.
  auto statement_or = [](TSNode parent) {
    TSNode grand = ts_node_parent(parent);
    std::string_view g = kind_of(grand);
    return g == "variable_declaration" || g == "lexical_declaration" || g == "expression_statement" ? grand : parent;
  };
  auto target_of = [&](std::string_view name) -> std::optional<std::string> {
    TSNode t = field(parent, name);
    if (ts_node_is_null(t)) return std::nullopt;
    return std::string(text_of(text, t));
  };
  if (kind == "assignment" || kind == "assignment_expression")
    return {"assignment", statement_or(parent), target_of("left"), false};
  if (kind == "variable_declarator") return {"assignment", statement_or(parent), target_of("name"), false};
  if (kind == "return_statement") return {"return", parent, std::nullopt, false};
  if (kind == "expression_statement") return {"standalone", parent, std::nullopt, false};
  return {"standalone", call, std::nullopt, true};
}

std::vector<Argument> call_arguments(TSNode call, std::string_view text, LangId lang) {
  std::vector<Argument> out;
  TSNode arguments = field(call, "arguments");
  if (ts_node_is_null(arguments)) return out;
  // Here the generator expression takes the place of the argument list, so it is one argument, and
  // its text keeps the parentheses.
  if (is_kind(arguments, "generator_expression")) {  // f(x for x in xs)
    out.push_back({std::string(text_of(text, arguments)), std::nullopt, false, false});
    return out;
  }
  const std::uint32_t count = ts_node_child_count(arguments);
  for (std::uint32_t i = 0; i < count; ++i) {
    TSNode child = ts_node_child(arguments, i);
    if (!ts_node_is_named(child) || is_kind(child, "comment")) continue;
    Argument arg;
    std::string_view kind = kind_of(child);
    if (kind == "keyword_argument") {
      arg.keyword = std::string(text_of(text, field(child, "name")));
      arg.text = std::string(text_of(text, field(child, "value")));
    } else {
      arg.text = std::string(text_of(text, child));
      // A spread can stand for any number of values. The flag lets the binder refuse it where one
      // value is needed.
      arg.spread = kind == "spread_element" || kind == "list_splat" || kind == "dictionary_splat";
    }
    // Recorded now, while the node is at hand, because the later steps see only the argument's
    // text.
    arg.effects = has_effects(child, lang);
    out.push_back(std::move(arg));
  }
  return out;
}

namespace {

// The binding of a call's arguments to the function's parameters, one parameter at a time, in
// order. Each step answers the param_mismatch reason when the argument cannot take its place.
class ArgumentBinder {
 public:
  // The binder keeps a reference to the parameters and pointers into `args`, so both must outlive
  // it; build_substitutions creates and uses it within one expression.
  ArgumentBinder(const std::vector<InlineParam>& params, const std::vector<Argument>& args, LangId lang)
      : params_(params), lang_(lang) {
    for (const auto& arg : args) (arg.keyword ? keywords_ : positional_).push_back(&arg);
  }

  // Can be called once only, as the result is moved out at the end. The check for extra arguments
  // comes last because it depends on whether a rest parameter was met.
  tl::expected<Substitutions, std::string> bind() {
    if (auto unknown = unknown_keyword()) return tl::unexpected(std::move(*unknown));
    // Order matters: a JavaScript default may name an earlier parameter, as in `(a, b = a + 1)`,
    // and is resolved from the map as filled so far.
    for (std::size_t i = 0; i < params_.size(); ++i) {
      if (auto refused = bind_parameter(i)) return tl::unexpected(std::move(*refused));
    }
    if (!rest_taken_) {
      if (auto refused = extra_argument()) return tl::unexpected(std::move(*refused));
    }
    return std::move(out_);
  }

 private:
  // A keyword argument names a plain parameter.
  std::optional<std::string> unknown_keyword() const {
    for (const Argument* k : keywords_) {
      const bool known = std::any_of(params_.begin(), params_.end(), [&](const InlineParam& p) {
        return p.kind == InlineParam::Kind::Simple && p.name == *k->keyword;
      });
      if (!known) return fmt::format("unknown keyword argument `{}`", *k->keyword);
    }
    return std::nullopt;
  }

  const Argument* keyword_for(const std::string& name) const {
    for (const Argument* k : keywords_)
      if (*k->keyword == name) return k;
    return nullptr;
  }

  std::optional<std::string> bind_parameter(std::size_t i) {
    const InlineParam& p = params_[i];
    const Argument* arg = i < positional_.size() ? positional_[i] : nullptr;
    // A spread hides how many values it holds, so the positions after it would be unknown.
    // Refusing at the first one keeps the index `i` valid for the parameters that follow. A rest
    // parameter can take it, as `[...xs]` is a valid array.
    if (arg && arg->spread && p.kind != InlineParam::Kind::Rest)
      return fmt::format("spread argument `{}` cannot fill parameter {}", arg->text, i + 1);
    switch (p.kind) {
      case InlineParam::Kind::Simple: return bind_simple(p, arg);
      case InlineParam::Kind::Destructured: return bind_destructured(p, arg, i);
      case InlineParam::Kind::Rest: bind_rest(p, i); return std::nullopt;
      case InlineParam::Kind::Unsupported: return p.reason;
    }
    return std::nullopt;
  }

  // By position, else by keyword, else the default, else `undefined` (JavaScript).
  std::optional<std::string> bind_simple(const InlineParam& p, const Argument* arg) {
    // The lookup is made even when a positional argument exists, because `f(1, a=2)` on a first
    // parameter `a` gives it two values and must be refused.
    const Argument* by_name = keyword_for(p.name);
    if (arg && by_name) return fmt::format("parameter `{}` is given twice", p.name);
    if (!arg) arg = by_name;
    if (arg) {
      out_.map[p.name] = arg->text;
      // refuse_parameter_uses reads this set: such an argument may be written into the body only
      // if it appears there exactly once.
      if (arg->effects) out_.effectful.insert(p.name);
    } else if (p.default_value) {
      // A JavaScript default is evaluated at the call, in the scope of the parameters before it.
      out_.map[p.name] = is_python(lang_) ? *p.default_value : substitute_params(*p.default_value, out_.map, lang_);
    } else if (is_python(lang_)) {
      return fmt::format("missing argument for parameter `{}`", p.name);
    } else {
      out_.map[p.name] = "undefined";
    }
    return std::nullopt;
  }

  // Each bound name reads its part of the argument, which must be a plain variable.
  std::optional<std::string> bind_destructured(const InlineParam& p, const Argument* arg, std::size_t i) {
    if (!arg) return fmt::format("missing argument for destructured parameter {}", i + 1);
    const std::string value = trimmed(arg->text);
    // The argument is written out once for each bound name, so it must be a variable that can be
    // repeated. With the argument `opts`, a binding `.a.b` becomes `opts.a.b`; a call in its place
    // would run several times.
    if (!is_simple_identifier(value)) {
      return fmt::format("destructured parameter {} requires a simple variable argument, got `{}`", i + 1, value);
    }
    for (const auto& b : p.bindings) out_.map[b.name] = value + b.access;
    return std::nullopt;
  }

  // The positional arguments from here on, as an array.
  void bind_rest(const InlineParam& p, std::size_t i) {
    // For `(a, ...r)` called with `1, 2, 3`, the rest starts at position 1 and `r` becomes `[2,
    // 3]`. With nothing left over it becomes `[]`.
    std::vector<std::string> rest;
    for (std::size_t j = i; j < positional_.size(); ++j) {
      rest.push_back(positional_[j]->text);
      if (positional_[j]->effects) out_.effectful.insert(p.name);
    }
    out_.map[p.name] = fmt::format("[{}]", fmt::join(rest, ", "));
    // The rest has taken the remaining arguments, so bind skips the check for extra ones.
    rest_taken_ = true;
  }

  // A positional argument no parameter takes: refused in Python, and wherever it would be lost
  // with effects or could stand for several.
  std::optional<std::string> extra_argument() const {
    // JavaScript ignores surplus arguments, so a plain one may be dropped: `f(1, 2)` on a function
    // with one parameter loses the `2` without changing the result.
    for (std::size_t j = params_.size(); j < positional_.size(); ++j) {
      const Argument& extra = *positional_[j];
      if (is_python(lang_) || extra.spread) {
        return fmt::format("{} positional arguments given, the function takes {}", positional_.size(), params_.size());
      }
      if (extra.effects) return fmt::format("argument `{}` has effects, but no parameter takes it", extra.text);
    }
    return std::nullopt;
  }

  const std::vector<InlineParam>& params_;
  const LangId lang_;
  std::vector<const Argument*> positional_;
  std::vector<const Argument*> keywords_;
  Substitutions out_;
  bool rest_taken_ = false;
};

}  // namespace

tl::expected<Substitutions, std::string> build_substitutions(const std::vector<InlineParam>& params,
                                                             const std::vector<Argument>& args, LangId lang) {
  return ArgumentBinder(params, args, lang).bind();
}

// Parses the body as a small program of its own, after substitution. The offsets of its nodes
// therefore count from the start of `body`, not of the file, and must only be used on `body`.
tl::expected<BodyParts, std::string> split_body(std::string_view body, LangId lang) {
  BodyParts out;
  // The parser is a C object, and the custom deleter frees it on every way out.
  std::unique_ptr<TSParser, decltype(&ts_parser_delete)> ts(ts_parser_new(), &ts_parser_delete);
  if (!ts_parser_set_language(ts.get(), parser::grammar_for_lang(lang))) return tl::unexpected(std::string("the body does not parse"));
  parser::Tree tree = parser::parse_text(ts.get(), body);
  if (!tree) return tl::unexpected(std::string("the body does not parse"));
  TSNode root = tree.root();
  TSNode last{};
  const std::uint32_t count = ts_node_named_child_count(root);
  // Goes backwards past comments, so that a comment at the end does not hide a final `return`.
  for (std::uint32_t i = count; i-- > 0;) {
    TSNode child = ts_node_named_child(root, i);
    if (!is_kind(child, "comment")) {
      last = child;
      break;
    }
  }
  // A body with no statement, either empty or only comments, gives neither statements nor a value.
  if (ts_node_is_null(last)) return out;
  // With the `return` at the end, what stands before it can run in the caller unchanged. Returns
  // elsewhere are not counted here, because refuse_function has already turned away functions with
  // more than one.
  if (is_kind(last, "return_statement")) {
    TSNode value{};
    const std::uint32_t n = ts_node_named_child_count(last);
    for (std::uint32_t i = 0; i < n && ts_node_is_null(value); ++i)
      if (!is_kind(ts_node_named_child(last, i), "comment")) value = ts_node_named_child(last, i);
    // A bare `return` leaves the value unset, which render_replacement treats like a body that
    // runs off its end.
    if (!ts_node_is_null(value)) {
      out.value = std::string(text_of(body, value));
      out.sequence = is_kind(value, "sequence_expression") || is_kind(value, "expression_list");
    }
    out.statements = std::string(strip_blank_lines(body.substr(0, ts_node_start_byte(last))));
    return out;
  }
  // A return nested in the body, as in a final `if (x) return 1;`, would leave the caller instead
  // of the inlined function.
  if (count_return_statements(root) > 0) {
    return tl::unexpected(std::string("its return statement is not the last statement of its body"));
  }
  out.statements = std::string(strip_blank_lines(body));
  return out;
}

// Produces one of three forms: the value alone in place of a call inside an expression, the call's
// statement with the value put in, or the body's statements followed by that statement. With the
// statement `y = 6;` and the value `y + 1`, the line `const x = f(2);` becomes `y = 6;` and below
// it `const x = y + 1;`, both at the indentation of the original line.
tl::expected<Replacement, std::string> render_replacement(const BodyParts& body, const CallContext& context,
                                                          TSNode call, std::string_view text, LangId lang) {
  const TSNode node = context.node;
  std::uint32_t line_start = ts_node_start_byte(node);
  while (line_start > 0 && text[line_start - 1] != '\n') --line_start;
  const std::string_view before = text.substr(line_start, ts_node_start_byte(node) - line_start);
  const std::string indent(leading_whitespace(before));
  // True when only spaces and tabs stand between the start of the line and the node, so that whole
  // lines can be replaced.
  const bool starts_line = indent.size() == before.size();

  std::optional<std::string> value;
  if (body.value) value = indent_following_lines(*body.value, indent);
  const std::uint32_t call_start = ts_node_start_byte(call);
  const std::uint32_t call_end = ts_node_end_byte(call);

  if (context.in_expression) {
    if (!body.statements.empty())
      return tl::unexpected(std::string("the call stands inside an expression, where only a body that is one return "
                                        "statement can go"));
    std::string v = value.value_or(std::string(no_value(lang)));
    const bool alone = delimits_alone(ts_node_parent(call));
    // Next to an operator, a value that is not a primary expression needs parentheses: `f(1) * 2`
    // with `a + b` must become `(a + b) * 2`. As an argument it stands alone already, except for a
    // sequence, whose comma would split it into two arguments.
    if (alone ? body.sequence : !is_primary_expression(v, lang)) v = "(" + v + ")";
    return Replacement{call_start, call_end, std::move(v)};
  }

  const std::uint32_t node_start = ts_node_start_byte(node);
  const std::uint32_t node_end = ts_node_end_byte(node);
  std::string statement;
  // `return f();` still has to leave the caller when the function returns nothing, so the keyword
  // stays without a value.
  if (!value && context.kind == "return") {
    statement = is_python(lang) ? "return" : "return;";
  } else if (value || context.kind == "assignment") {
    std::string v = value.value_or(std::string(no_value(lang)));
    if (needs_statement_parens(body, v, context, lang)) v = "(" + v + ")";
    // The statement's own text on both sides of the call is kept, which preserves the keyword, the
    // target and the semicolon. An assignment from a body without a value gets `undefined` or
    // `None`.
    statement = std::string(text.substr(node_start, call_start - node_start)) + v +
                std::string(text.substr(call_end, node_end - call_end));
  }  // a standalone call of a body without a value leaves only the body's statements

  // One statement takes the place of one statement, which works anywhere, even as the branch of a
  // brace-less `if`. The checks below are needed only when the number of statements changes.
  if (body.statements.empty() && !statement.empty()) return Replacement{node_start, node_end, std::move(statement)};
  // From here on the text from the start of the line is replaced, so anything in front of the
  // statement would be lost. Under a brace-less `if`, only the first of several statements would
  // stay conditional.
  if (!starts_line || !is_statement_container(ts_node_parent(node))) {
    return tl::unexpected(std::string(
        "the body has statements besides its return, and the call's statement does not start its own line in a block"));
  }
  std::vector<std::string> lines;
  // The body was dedented earlier, so adding the indentation of the call's line puts it at the
  // right depth and keeps its inner nesting.
  for (std::string_view line : text::split_lines(body.statements))
    lines.push_back(text::trim_whitespace(line).empty() ? std::string() : indent + std::string(line));
  if (!statement.empty()) lines.push_back(indent + statement);
  std::uint32_t end = node_end;
  if (lines.empty()) {
    // Nothing takes the statement's place: its line goes too when nothing else stands on it.
    std::uint32_t after = end;
    while (after < text.size() && (text[after] == ' ' || text[after] == '\t' || text[after] == '\r')) ++after;
    // If something else follows on the line, such as a comment, the scan stops before the newline
    // and `end` stays at the statement, so the rest of the line survives.
    if (after < text.size() && text[after] == '\n') end = after + 1;
  }
  // The range begins at the start of the line because each new line already carries its
  // indentation. The newline after the statement normally lies outside the range, so the text
  // needs none at its end.
  return Replacement{line_start, end, fmt::format("{}", fmt::join(lines, "\n"))};
}

namespace {

// The function node the resolver's range names: the one holding its start, else the first that
// begins inside the range (which may open with comments and decorators).
std::optional<TSNode> locate_function(TSNode root, std::string_view text, LangId lang,
                                      const parser::SymbolRange& range) {
  // The resolver gives lines and columns, while the tree is searched by byte offset.
  const auto symbol_start =
      static_cast<std::uint32_t>(edit::line_col_to_offset(text, range.start_line, range.start_col));
  const auto symbol_end = static_cast<std::uint32_t>(edit::line_col_to_offset(text, range.end_line, range.end_col));
  static const std::vector<std::string_view> kPythonKinds = {"function_definition"};
  static const std::vector<std::string_view> kScriptKinds = {"function_declaration", "method_definition",
                                                             "arrow_function"};
  const auto& kinds = is_python(lang) ? kPythonKinds : kScriptKinds;
  auto function = find_function_node(root, symbol_start, kinds);
  if (!function || ts_node_end_byte(*function) <= symbol_start) {
    function = first_function_in(root, symbol_start, symbol_end, kinds);
  }
  return function;
}

// What the function itself rules out: more than one return, a decorator, async or generator.
std::optional<Refused> refuse_function(TSNode function, LangId lang, std::string_view symbol) {
  // Tested first because this refusal has its own code and reports the number of returns.
  const ReturnCount returns = detect_multiple_returns(function, lang);
  if (returns.multiple) {
    return Refused{"multiple_returns",
                   fmt::format("function '{}' has {} return statements (max 1 for inlining)", symbol, returns.count),
                   json{{"return_count", returns.count}, {"symbol", std::string(symbol)}}};
  }
  // A decorator appears in one of two places: on a node wrapped around the function, as in Python,
  // or as a child of the function node itself.
  if (is_kind(ts_node_parent(function), "decorated_definition") || has_decorator(function))
    return cannot_inline("invalid_request", symbol, "a decorator may change what the call does");
  if (is_async_or_generator(function, lang))
    return cannot_inline("invalid_request", symbol, "async and generator functions cannot be inlined");
  return std::nullopt;
}

// The call of the function on the request's line.
tl::expected<TSNode, Refused> locate_call(TSNode root, std::string_view text, LangId lang,
                                          const InlineRequest& request) {
  const std::uint32_t line = request.call_site_line - 1;
  const auto line_start = static_cast<std::uint32_t>(edit::line_col_to_offset(text, line, 0));
  const auto line_end = static_cast<std::uint32_t>(edit::line_col_to_offset(text, line + 1, 0));
  auto call =
      find_call_on_line(root, request.symbol, text, line_start, line_end, is_python(lang) ? "call" : "call_expression");
  if (!call) {
    return tl::unexpected(Refused{"call_not_found",
                                  fmt::format("no call to '{}' found at line {} in {}", request.symbol,
                                              request.call_site_line, request.file),
                                  nullptr});
  }
  return *call;
}

// What the body would mean differently at the call: `this` or `self` of another receiver, the
// caller's own frame, a name of the caller's, or a receiver whose evaluation would be lost.
std::optional<Refused> refuse_call_site(TSNode root, TSNode function, TSNode call, std::string_view text, LangId lang,
                                        std::string_view symbol) {
  // `this` and `self` in the body mean the object the method runs on; only a call on the caller's
  // own `this` or `self` keeps that meaning once the receiver is gone.
  TSNode function_body = field(function, "body");
  if (!ts_node_is_null(function_body) &&
      contains_this_or_self(function_body, text, ts_node_start_byte(function_body), ts_node_end_byte(function_body),
                            lang) &&
      !receiver_is_this_or_self(call, text, lang)) {
    return cannot_inline("invalid_request", symbol,
                         fmt::format("its body uses `{}`, and the call is not made on `{}`",
                                     is_python(lang) ? "self" : "this", is_python(lang) ? "self" : "this"));
  }
  // The body is tested for null first, since a function node without one has nothing to walk.
  if (auto name = ts_node_is_null(function_body) ? std::nullopt : frame_reference(function_body, text, lang)) {
    return cannot_inline("invalid_request", symbol,
                         fmt::format("its body uses `{}`, which would mean the caller's", *name));
  }
  if (auto name = captured_name(root, function, function_body, ts_node_start_byte(call), text, lang)) {
    return cannot_inline("invalid_request", symbol,
                         fmt::format("the body's `{}` would read the caller's own `{}`", *name, *name));
  }
  if (auto receiver = receiver_of(call, lang); receiver && has_effects(*receiver, lang)) {
    return cannot_inline("invalid_request", symbol,
                         fmt::format("the call's receiver `{}` would no longer be evaluated", text_of(text, *receiver)));
  }
  return std::nullopt;
}

// Parameters the body uses in a way an argument cannot stand in for.
std::optional<Refused> refuse_parameter_uses(std::string_view body, const Substitutions& substitutions, LangId lang,
                                             std::string_view symbol) {
  // Works on the body as written, where the parameter names can still be found; after substitution
  // they are gone.
  const ParameterUses uses = parameter_uses(body, substitutions.map, lang);
  for (const auto& [name, use] : uses) {
    // Substituting `5` for `a` in `a = a + 1` would give `5 = 5 + 1`, and with a variable the
    // caller's own would be changed.
    if (use.assigned)
      return cannot_inline("param_mismatch", symbol, fmt::format("the body assigns to parameter `{}`", name));
    // A nested function may run later or more than once, and would then read the argument's
    // variables at that time instead of at the call.
    if (use.in_nested_function) {
      return cannot_inline("invalid_request", symbol,
                           fmt::format("parameter `{}` is used inside a nested function", name));
    }
    // With no use the effect would be lost, and with two it would happen twice. For `f(next())`,
    // only a body that names the parameter once keeps the single evaluation.
    if (substitutions.effectful.count(name) && use.count != 1) {
      return cannot_inline("param_mismatch", symbol,
                           fmt::format("the argument `{}` has effects, and the body uses parameter `{}` {} times",
                                       substitutions.map.at(name), name, use.count));
    }
  }
  return std::nullopt;
}

// Names the body would declare a second time in the caller's scope.
std::optional<Refused> refuse_scope_conflicts(std::string_view text, const TSTree* tree, TSNode site,
                                              std::string_view body, LangId lang, std::string_view symbol) {
  // The conflicts are looked up at the position of the statement to be replaced. All of them are
  // gathered into one refusal, each with a suggested new name, so that they can be resolved
  // together.
  const auto conflicts = detect_scope_conflicts(text, tree, ts_node_start_byte(site), body, lang);
  if (conflicts.empty()) return std::nullopt;
  json names = json::array();
  json suggestions = json::array();
  for (const auto& c : conflicts) {
    names.push_back(c.name);
    suggestions.push_back({{"original", c.name}, {"suggested", c.suggested_name}});
  }
  std::vector<std::string> list;
  for (const auto& c : conflicts) list.push_back(c.name);
  return Refused{
      "scope_conflict",
      fmt::format("scope conflicts detected when inlining '{}': [{}]", symbol, fmt::join(list, ", ")),
      json{{"conflicting_names", std::move(names)},
           {"suggestions", std::move(suggestions)},
           {"symbol", std::string(symbol)}}};
}

}  // namespace

// `text` must be the very text that `tree` was parsed from, as the offsets of the tree are used to
// cut it.
tl::expected<Inlined, Refused> inline_call(std::string_view text, const TSTree* tree, LangId lang,
                                           const InlineRequest& request) {
  const std::string_view symbol = request.symbol;
  const TSNode root = ts_tree_root_node(tree);
  auto function = locate_function(root, text, lang, request.range);
  if (!function) {
    return tl::unexpected(
        Refused{"symbol_not_found", fmt::format("could not locate function node for '{}' in AST", symbol), nullptr});
  }
  // Refusals that depend on the definition alone come before the search for the call, so they are
  // reported even when the line holds no such call.
  if (auto refused = refuse_function(*function, lang, symbol)) return tl::unexpected(std::move(*refused));
  const ParamsAndBody definition = params_and_body(*function, text, lang);

  auto call = locate_call(root, text, lang, request);
  if (!call) return tl::unexpected(std::move(call.error()));
  const CallContext context = classify_call_site(*call, text);
  const std::vector<Argument> args = call_arguments(*call, text, lang);
  if (auto refused = refuse_call_site(root, *function, *call, text, lang, symbol)) {
    return tl::unexpected(std::move(*refused));
  }

  auto substitutions = build_substitutions(definition.params, args, lang);
  if (!substitutions) return tl::unexpected(cannot_inline("param_mismatch", symbol, substitutions.error()));
  // This check and the next take the definition's body before substitution, so they see its own
  // names and not those brought in by the arguments.
  if (auto refused = refuse_parameter_uses(definition.body, *substitutions, lang, symbol)) {
    return tl::unexpected(std::move(*refused));
  }
  if (auto refused = refuse_scope_conflicts(text, tree, context.node, definition.body, lang, symbol)) {
    return tl::unexpected(std::move(*refused));
  }

  // Substitution comes before the split, so that the value and the statements cut out by
  // split_body already contain the arguments.
  const std::string substituted = substitute_params(definition.body, substitutions->map, lang);
  auto parts = split_body(substituted, lang);
  if (!parts) return tl::unexpected(cannot_inline("invalid_request", symbol, parts.error()));
  auto replacement = render_replacement(*parts, context, *call, text, lang);
  if (!replacement) return tl::unexpected(cannot_inline("invalid_request", symbol, replacement.error()));
  // The body's lines come without their carriage returns; a file that ends its lines with CRLF
  // gets them back on every line of the new text.
  if (text.find("\r\n") != std::string_view::npos) replacement->text = edit::with_crlf(replacement->text);
  // The last number counts substituted names, not arguments: one parameter `{a, b}` adds two.
  return Inlined{std::move(*replacement), context.kind, substitutions->map.size()};
}

}  // namespace qor::extract
