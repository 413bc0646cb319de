/*
 * Turns the top-level import declarations of a parsed Java tree into statement records, and prints
 * import lines back from a spec. Parsing hands each top-level child to import_statement, which
 * answers with nothing for other nodes and takes the group from java_group. Both directions share
 * the modifier words "static" and "wildcard", so the two spellings must stay alike in parser and
 * printer.
 */
#include "imports/java/java.h"

#include <algorithm>

#include "imports/mod/nodes.h"
#include "imports/walk/walk.h"

namespace qor::imports::java {
namespace {

std::optional<ImportStatement> import_statement(std::string_view source, TSNode declaration) {
  if (!nodes::is(declaration, "import_declaration")) return std::nullopt;
  std::optional<std::string_view> path;
  std::vector<std::string> modifiers;
  // Modifiers are gathered in written order: `import static a.B.*;` gives the path `a.B` with
  // static before wildcard. The order matters because keys_equal compares modifiers as an ordered
  // list.
  nodes::for_each_child(declaration, [&](TSNode child) {
    if (nodes::is(child, "static")) modifiers.emplace_back("static");
    else if (nodes::is(child, "asterisk")) modifiers.emplace_back("wildcard");
    else if (nodes::is(child, "scoped_identifier")) path = nodes::text(source, child);
  });
  if (!path || path->empty()) return std::nullopt;
  ImportStatement st;
  st.module_path = std::string(*path);
  st.detail.value = ImportDetail::Structured{{}, std::nullopt, std::nullopt, std::move(modifiers), std::nullopt};
  st.kind = ImportKind::Value;
  st.group = java_group(st.module_path);
  walk::take_node(st, source, declaration, "/");
  return st;
}

}  // namespace

ImportBlock parse_java_imports(std::string_view source, const parser::Tree& tree) {
  return nodes::collect_top_level(tree, [&](TSNode child) { return import_statement(source, child); });
}

std::string generate_java_import_line(const ImportSpec& spec) {
  const auto has = [&](std::string_view m) {
    return std::find(spec.modifiers.begin(), spec.modifiers.end(), m) != spec.modifiers.end();
  };
  const bool is_static = has("static");
  // The wildcard is not looked at in this branch: names {max, min} on `a.M` give two lines. Names
  // without static are not printed.
  if (is_static && !spec.names.empty()) {
    std::string lines;
    for (const std::string& name : spec.names) {
      if (!lines.empty()) lines += '\n';
      lines += "import static " + std::string(spec.module) + "." + name + ";";
    }
    return lines;
  }
  // A default import of "*" asks for the wildcard as the modifier does: printed without it, the
  // line would import the package itself, which Java does not allow, and the same request made
  // again would not find it.
  const bool wildcard = has("wildcard") || spec.default_import == "*";
  return "import " + std::string(is_static ? "static " : "") + std::string(spec.module) + (wildcard ? ".*" : "") + ";";
}

ImportGroup java_group(std::string_view module_path) {
  // The dot in each prefix keeps a path such as `javafoo.X` External.
  return module_path.starts_with("java.") || module_path.starts_with("javax.") ? ImportGroup::Stdlib
                                                                                : ImportGroup::External;
}

}  // namespace qor::imports::java
