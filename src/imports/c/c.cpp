#include "imports/c/c.h"

#include "imports/mod/nodes.h"
#include "imports/walk/walk.h"
#include "support/text.h"

namespace qor::imports::c {
namespace {

struct IncludePath {
  std::string path;
  const char* kind;  // "local" or "system"
};

// The first quoted or angle-bracket path among the directive's children decides; an include of a
// macro name has neither.
std::optional<IncludePath> include_path(std::string_view source, TSNode directive) {
  const std::uint32_t n = ts_node_child_count(directive);
  for (std::uint32_t i = 0; i < n; ++i) {
    TSNode child = ts_node_child(directive, i);
    if (nodes::is(child, "string_literal")) {
      auto path = delimited_text(source, child, '"', '"');
      return path ? std::optional<IncludePath>({std::move(*path), "local"}) : std::nullopt;
    }
    if (nodes::is(child, "system_lib_string")) {
      auto path = delimited_text(source, child, '<', '>');
      return path ? std::optional<IncludePath>({std::move(*path), "system"}) : std::nullopt;
    }
  }
  return std::nullopt;
}

std::optional<ImportStatement> include_statement(std::string_view source, TSNode node) {
  if (!nodes::is(node, "preproc_include")) return std::nullopt;
  auto include = include_path(source, node);
  if (!include) return std::nullopt;
  // The directive's node takes in its line end; the statement stops before it, so that removing
  // the statement by its range leaves the line end in place.
  ByteRange range = nodes::range(node);
  range.end = std::min<std::size_t>(range.end, source.size());
  while (range.end > range.start && (source[range.end - 1] == '\n' || source[range.end - 1] == '\r')) --range.end;
  ImportStatement st;
  st.module_path = std::move(include->path);
  st.raw_text = std::string(source.substr(range.start, range.end - range.start));
  st.default_import = include->kind;
  st.detail.value = ImportDetail::Structured{{}, std::nullopt, std::nullopt, {}, include->kind};
  st.byte_range = range;
  st.kind = ImportKind::SideEffect;
  st.group = std::string_view(include->kind) == "system" ? ImportGroup::Stdlib : ImportGroup::External;
  st.fully_recorded = !walk::has_comment(node, st.raw_text, "/");
  return st;
}

}  // namespace

std::optional<std::string> delimited_text(std::string_view source, TSNode node, char open, char close) {
  const std::string_view text = text::trim_whitespace(nodes::text(source, node));
  if (text.size() < 2 || text.front() != open || text.back() != close) return std::nullopt;
  const std::string_view inner = text::trim_whitespace(text.substr(1, text.size() - 2));
  if (inner.empty()) return std::nullopt;
  return std::string(inner);
}

ImportBlock parse_c_includes(std::string_view source, const parser::Tree& tree) {
  return nodes::collect_top_level(tree, [&](TSNode child) { return include_statement(source, child); });
}

std::string generate_c_include_line(const ImportSpec& spec) {
  const std::optional<std::string_view> kind = spec.import_kind ? spec.import_kind : spec.default_import;
  if (kind && *kind == "local") return "#include \"" + std::string(spec.module) + "\"";
  return "#include <" + std::string(spec.module) + ">";
}

ImportGroup c_group(std::string_view) { return ImportGroup::Stdlib; }

}  // namespace qor::imports::c
