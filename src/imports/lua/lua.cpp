/*
 * Recognises `require` at the top level of a Lua file and prints such calls again. A top-level
 * call goes straight to require_call, a local declaration passes through local_statement first,
 * and both end in build_statement, which makes the record. require_call takes the module text from
 * string_content. Whether parentheses were written travels as a modifier, so that the printer can
 * repeat the same form.
 */
#include "imports/lua/lua.h"

#include <algorithm>
#include <vector>

#include "imports/mod/nodes.h"
#include "imports/walk/walk.h"
#include "support/text.h"

namespace qor::imports::lua {
namespace {

std::optional<ImportStatement> local_statement(std::string_view source, TSNode declaration) {
  const auto assignment = parser::first_child_of_kind(declaration, "assignment_statement");
  if (!assignment) return std::nullopt;
  const auto variables = parser::first_child_of_kind(*assignment, "variable_list");
  if (!variables) return std::nullopt;
  std::vector<std::string> names;
  nodes::for_each_child(*variables, [&](TSNode child) {
    if (!nodes::is(child, "variable") && !nodes::is(child, "identifier")) return;
    const std::string_view name = text::trim_whitespace(nodes::text(source, child));
    if (!name.empty()) names.emplace_back(name);
  });
  // `local a, b = require("m")` is refused, since the record has room for one local name.
  if (names.size() != 1) return std::nullopt;
  const auto values = parser::first_child_of_kind(*assignment, "expression_list");
  if (!values) return std::nullopt;
  std::vector<RequireCall> calls;
  // Only direct children of the value list are tried, so a `require` nested inside another
  // expression does not count.
  nodes::for_each_child(*values, [&](TSNode child) {
    if (auto call = require_call(source, child)) calls.push_back(std::move(*call));
  });
  if (calls.size() != 1) return std::nullopt;
  return build_statement(source, declaration, calls.front(), std::move(names.front()));
}

std::optional<ImportStatement> top_level_statement(std::string_view source, TSNode child) {
  if (nodes::is(child, "function_call")) {
    if (auto call = require_call(source, child)) return build_statement(source, child, *call, std::nullopt);
    return std::nullopt;
  }
  if (nodes::is(child, "variable_declaration")) return local_statement(source, child);
  return std::nullopt;
}

}  // namespace

std::optional<RequireCall> require_call(std::string_view source, TSNode node) {
  if (!nodes::is(node, "function_call")) return std::nullopt;
  const auto name = parser::first_child_of_kind(node, "identifier");
  if (!name || text::trim_whitespace(nodes::text(source, *name)) != "require") return std::nullopt;
  const auto arguments = parser::first_child_of_kind(node, "arguments");
  if (!arguments) return std::nullopt;
  auto module = string_content(source, *arguments);
  if (!module) return std::nullopt;
  const std::string_view args_text = nodes::text(source, *arguments);
  // Lua lets a single string argument go without parentheses, so the first character of the
  // argument text tells the two forms apart.
  return RequireCall{std::move(*module), args_text.empty() || !args_text.starts_with('(')};
}

std::optional<std::string> string_content(std::string_view source, TSNode arguments) {
  const auto literal = parser::first_child_of_kind(arguments, "string");
  if (!literal) return std::nullopt;
  const std::string_view t = text::trim_whitespace(nodes::text(source, *literal));
  // Below two characters there is no pair of delimiters to strip, and the subtraction in the next
  // test's result would wrap around.
  if (t.size() < 2) return std::string(t);
  if ((t.front() == '\'' && t.back() == '\'') || (t.front() == '"' && t.back() == '"'))
    return std::string(t.substr(1, t.size() - 2));
  // `[[m]]` has 5 characters, so one character from position 2 is kept. `[[]]` gives an empty
  // module, which build_statement turns away.
  if (t.size() > 3 && t.starts_with("[[") && t.ends_with("]]")) return std::string(t.substr(2, t.size() - 4));
  // A long string with level signs (`[=[m]=]`) is kept whole.
  return std::string(t);
}

std::optional<ImportStatement> build_statement(std::string_view source, TSNode node, const RequireCall& call,
                                               std::optional<std::string> local_name) {
  if (call.module.empty()) return std::nullopt;
  ImportStatement st;
  st.module_path = call.module;
  st.raw_text = std::string(nodes::text(source, node));
  st.byte_range = nodes::range(node);
  // local_name is read here and for the default import before it is moved into the detail; moving
  // it earlier would lose the name.
  st.kind = local_name ? ImportKind::Value : ImportKind::SideEffect;
  st.default_import = local_name;
  std::vector<std::string> modifiers;
  if (call.bare) modifiers.emplace_back(kBareStringArgument);
  st.detail.value = ImportDetail::Structured{{}, std::nullopt, std::move(local_name), std::move(modifiers), std::nullopt};
  st.group = ImportGroup::External;
  // A comment inside the node is not held by the other fields, so such a statement must not count
  // as fully recorded.
  st.fully_recorded = !walk::has_comment(node, st.raw_text, "-");
  return st;
}

ImportBlock parse_imports(std::string_view source, const parser::Tree& tree) {
  return nodes::collect_top_level(tree, [&](TSNode child) { return top_level_statement(source, child); });
}

std::string generate_import_line(const ImportSpec& spec) {
  // The line is printed with double quotes whatever the source used, so backslashes and double
  // quotes are escaped: `a"b` becomes `a\"b`.
  std::string escaped;
  for (const char c : spec.module) {
    if (c == '\\') escaped += "\\\\";
    else if (c == '"') escaped += "\\\"";
    else escaped += c;
  }
  const bool bare = std::find(spec.modifiers.begin(), spec.modifiers.end(), kBareStringArgument) != spec.modifiers.end();
  const std::string call = bare ? "require \"" + escaped + "\"" : "require(\"" + escaped + "\")";
  // The default import wins over the alias, as in request_key. An empty default import prints the
  // plain call without trying the alias.
  const std::optional<std::string_view> local = spec.default_import ? spec.default_import : spec.alias;
  if (local && !local->empty()) return "local " + std::string(*local) + " = " + call;
  return call;
}

ImportGroup lua_group(std::string_view) { return ImportGroup::External; }

}  // namespace qor::imports::lua
