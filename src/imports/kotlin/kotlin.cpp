/*
 * Collects Kotlin import headers at any depth and prints import lines from a spec. For each
 * header, import_statement reads the path, wildcard and alias, lets take_node fill in the written
 * range and text, then shortens both to the end that code_end measures, so the trimming has to
 * come last. An alias is kept twice, in the detail and as the default import, and the printer
 * accepts it from either field.
 */
#include "imports/kotlin/kotlin.h"

#include <algorithm>

#include "imports/mod/nodes.h"
#include "imports/walk/walk.h"
#include "support/text.h"

namespace qor::imports::kotlin {
namespace {

std::optional<std::string> alias_of(std::string_view source, TSNode alias_node) {
  // The first non-empty identifier child wins. When there is none, the name is cut from the node's
  // text: `as Foo` loses two characters and the blank, leaving `Foo`, and a lone `as` gives no
  // alias.
  std::optional<std::string> alias;
  nodes::for_each_child(alias_node, [&](TSNode child) {
    if (alias) return;
    if (!nodes::is(child, "identifier") && !nodes::is(child, "simple_identifier") && !nodes::is(child, "type_identifier"))
      return;
    const std::string_view name = text::trim_whitespace(nodes::text(source, child));
    if (!name.empty()) alias = std::string(name);
  });
  if (alias) return alias;
  const std::string_view whole = text::trim_whitespace(nodes::text(source, alias_node));
  if (!whole.starts_with("as")) return std::nullopt;
  const std::string_view rest = text::trim_whitespace(whole.substr(2));
  return rest.empty() ? std::nullopt : std::optional<std::string>(rest);
}

}  // namespace

std::size_t code_end(TSNode node) {
  // Starting at the node's own start means that a node with no children, or only comments, yields
  // an empty stretch, which import_statement checks for.
  std::size_t end = ts_node_start_byte(node);
  nodes::for_each_child(node, [&](TSNode child) {
    if (!parser::is_comment(child) && !nodes::is(child, "multiline_comment")) {
      end = std::max<std::size_t>(end, ts_node_end_byte(child));
    }
  });
  return end;
}

namespace {

std::optional<ImportStatement> import_statement(std::string_view source, TSNode header) {
  const std::optional<TSNode> path_node = parser::first_child_of_kind(header, "identifier");
  if (!path_node) return std::nullopt;
  const std::string_view path = text::trim_whitespace(nodes::text(source, *path_node));
  if (path.empty()) return std::nullopt;
  const bool wildcard = parser::first_child_of_kind(header, "wildcard_import").has_value();
  std::optional<std::string> alias;
  if (auto alias_node = parser::first_child_of_kind(header, "import_alias")) alias = alias_of(source, *alias_node);

  ImportStatement st;
  st.module_path = std::string(path);
  // A wildcard takes the default import's place as "*", which the printer also reads as a
  // wildcard, never as an alias.
  st.default_import = wildcard ? std::optional<std::string>("*") : alias;
  st.detail.value = ImportDetail::Structured{
      {}, std::nullopt, alias, wildcard ? std::vector<std::string>{"wildcard"} : std::vector<std::string>{}, std::nullopt};
  st.kind = ImportKind::Value;
  st.group = kotlin_group(st.module_path);
  walk::take_node(st, source, header, "/");
  // The grammar's automatic semicolon can run on over the line end and a comment below (a
  // class's KDoc): the statement ends with its last token.
  const std::size_t end = code_end(header);
  // For `import a.B` at byte 0 whose node runs on to byte 30, the end is 10 and the text is cut to
  // those 10 bytes. An empty stretch leaves the range as it was.
  if (end > st.byte_range.start && end < st.byte_range.end) {
    st.byte_range.end = end;
    st.raw_text.resize(end - st.byte_range.start);
  }
  return st;
}

}  // namespace


ImportBlock parse_kotlin_imports(std::string_view source, const parser::Tree& tree) {
  ImportBlock block;
  if (!tree) return block;
  const walk::KeywordOccurrences keyword(source, "import", false);
  walk::collect_at_any_depth(tree.root(), "import_header", keyword, block.imports,
                             [&](TSNode header) { return import_statement(source, header); });
  nodes::close_block(block);
  return block;
}

std::string generate_kotlin_import_line(const ImportSpec& spec) {
  const std::optional<std::string_view> fallback_alias =
      spec.default_import && *spec.default_import != "*" ? spec.default_import : std::nullopt;
  const bool wildcard = std::find(spec.modifiers.begin(), spec.modifiers.end(), "wildcard") != spec.modifiers.end() ||
                        spec.default_import == "*" || spec.module.ends_with(".*");
  std::string_view m = spec.module;
  // Without this cut, `a.b.*` would be printed as `a.b.*.*`.
  if (m.ends_with(".*")) m.remove_suffix(2);
  if (wildcard) return "import " + std::string(m) + ".*";
  if (const auto alias = spec.alias ? spec.alias : fallback_alias)
    return "import " + std::string(m) + " as " + std::string(*alias);
  return "import " + std::string(m);
}

ImportGroup kotlin_group(std::string_view path) {
  // Bare names need an exact match and the prefixes below end in a dot, so `kotlinx.x` stays
  // External.
  if (path == "kotlin" || path == "java" || path == "java." || path == "javax") return ImportGroup::Stdlib;
  if (path.starts_with("kotlin.") || path.starts_with("java.") || path.starts_with("javax.")) return ImportGroup::Stdlib;
  return ImportGroup::External;
}

}  // namespace qor::imports::kotlin
