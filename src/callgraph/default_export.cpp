/*
 * Finds the default export of a parsed source file and gives it a name, a kind and a symbol entry.
 * One search walks the tree from its root, the other goes through export statements already
 * collected; both hand each statement to the same reader, so they agree on what counts as a
 * default export. The result holds a node of the caller's tree, so that tree must outlive it.
 * Recording an entry reads that node again and needs the same source text the tree was parsed
 * from.
 */
#include "callgraph/default_export.h"

#include <cstring>

#include "parser/tree_walk.h"
#include "support/text.h"

namespace qor::callgraph {
namespace {

bool is_one_of(std::string_view k, std::initializer_list<std::string_view> kinds) {
  for (auto x : kinds)
    if (k == x) return true;
  return false;
}

std::string_view node_text(TSNode n, std::string_view source) {
  std::uint32_t s = ts_node_start_byte(n), e = ts_node_end_byte(n);
  // Offsets that do not fit the text give an empty view, since substr would throw on a start past
  // the end.
  if (s > e || e > source.size()) return {};
  return source.substr(s, e - s);
}

// The children of one export statement, read in order. "default" arms the flag; a declaration,
// expression or name that follows it is the export. Anything else that could stand between them
// disarms it, so `export { default as x }` and re-exports are not taken for a default export.
std::optional<DefaultExport> default_of_export_statement(TSNode statement, std::string_view source,
                                                         const std::filesystem::path& path) {
  bool after_default = false;
  for (std::uint32_t i = 0, n = ts_node_child_count(statement); i < n; ++i) {
    TSNode child = ts_node_child(statement, i);
    std::string_view k = ts_node_type(child);
    if (k == "default") {
      after_default = true;
    } else if (is_one_of(k, {"class", "function", "arrow_function", "class_expression", "function_expression"})) {
      // An expression gets a name made from the file, and the true marks it as made up rather than
      // read from the source.
      if (after_default) return DefaultExport{default_export_name(path), child, true, declaration_kind(child)};
      after_default = false;
    } else if (is_one_of(k, {"identifier", "type_identifier", "property_identifier"})) {
      if (after_default) {
        // Only this statement is looked at, so the kind is Function whatever the name refers to.
        return DefaultExport{std::string(node_text(child, source)), child, false, parser::SymbolKind::Function};
      }
      if (k != "property_identifier") after_default = false;
    } else if (is_one_of(k, {"class_declaration", "function_declaration", "generator_function_declaration"})) {
      if (after_default) {
        TSNode name = ts_node_child_by_field_name(child, "name", 4);
        if (ts_node_is_null(name)) return DefaultExport{default_export_name(path), child, true, declaration_kind(child)};
        return DefaultExport{std::string(node_text(name, source)), child, false, declaration_kind(child)};
      }
      after_default = false;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<DefaultExport> find_default_export(TSNode root, std::string_view source,
                                                 const std::filesystem::path& path) {
  std::optional<DefaultExport> found;
  parser::walk_preorder(root, parser::kMaxWalkDepth, [&](TSNode n, std::uint32_t) {
    if (is_export_statement(n)) {
      found = default_of_export_statement(n, source, path);
      // Stopping here keeps the first default export in document order; a later one would
      // otherwise overwrite it.
      if (found) return parser::Walk::Stop;
    }
    return parser::Walk::Descend;
  });
  return found;
}

std::optional<DefaultExport> first_default_export(const std::vector<TSNode>& export_statements, std::string_view source,
                                                  const std::filesystem::path& path) {
  for (TSNode statement : export_statements) {
    if (auto found = default_of_export_statement(statement, source, path)) return found;
  }
  return std::nullopt;
}

bool is_export_statement(TSNode node) { return std::strcmp(ts_node_type(node), "export_statement") == 0; }

// For src/app.ts the result is "<default:app.ts>"; a path with no usable file name, such as "..",
// gives "<default:unknown>".
std::string default_export_name(const std::filesystem::path& path) {
  std::string name = "unknown";
  if (path.has_filename()) {
    std::string file = path.filename().string();
    if (file != "." && file != ".." && text::is_valid_utf8(file)) name = std::move(file);
  }
  return "<default:" + name + ">";
}

parser::SymbolKind declaration_kind(TSNode node) {
  return std::strstr(ts_node_type(node), "class") ? parser::SymbolKind::Class : parser::SymbolKind::Function;
}

void record_signature(SymbolMap& symbols, const DefaultExport& export_, std::string_view source) {
  // An entry already under this name is kept unchanged.
  if (symbols.contains(export_.name)) return;
  std::string_view first = node_text(export_.node, source);
  if (auto nl = first.find('\n'); nl != std::string_view::npos) {
    first = first.substr(0, nl);
    if (first.ends_with('\r')) first.remove_suffix(1);
  }
  auto trim_end = [](std::string_view s) {
    std::string_view t = text::trim_whitespace(s);
    // Keeps leading whitespace: for "  ab  " the trimmed view starts at 2 and has length 2, so the
    // first 4 characters stay. The subtraction needs that view to point into s.
    return t.empty() ? t : s.substr(0, static_cast<std::size_t>(t.data() - s.data()) + t.size());
  };
  // Trimming first exposes a brace followed by spaces, and trimming again drops the gap before it:
  // "class A { " becomes "class A".
  first = trim_end(first);
  while (first.ends_with('{')) first.remove_suffix(1);
  first = trim_end(first);
  const TSPoint start = ts_node_start_point(export_.node), end = ts_node_end_point(export_.node);
  SymbolMeta info;
  info.signature = std::string(first);
  // Tree-sitter rows count from 0 and stay so in the range, while the line below counts from 1.
  info.range = {start.row, start.column, end.row, end.column};
  info.line = start.row + 1;
  info.exported = true;
  info.kind = export_.kind;
  symbols.emplace(export_.name, std::move(info));
}

}  // namespace qor::callgraph
