/*
 * Turns the `#include` directives of a parsed C or C++ file into import statements, and writes new
 * include lines from a request. Parsing looks for the include guard first, then visits the root's
 * children: an include becomes a statement at once, and the child that holds the guard's `#define`
 * has its own direct children visited the same way. The delimiters found around a path decide its
 * kind, and the kind decides its group. The guard search is also called when a place for a first
 * include is chosen.
 */
#include "imports/c/c.h"

#include "imports/mod/nodes.h"
#include "imports/walk/walk.h"
#include "support/text.h"

namespace qor::imports::c {
namespace {

struct IncludePath {
  std::string path;
  // Points at a string literal, so nothing owns or frees it.
  const char* kind;  // "local" or "system"
};

// The first quoted or angle-bracket path among the directive's children decides; an include of a
// macro name has neither.
std::optional<IncludePath> include_path(std::string_view source, TSNode directive) {
  const std::uint32_t n = ts_node_child_count(directive);
  for (std::uint32_t i = 0; i < n; ++i) {
    TSNode child = ts_node_child(directive, i);
    if (nodes::is(child, "string_literal")) {
      // A string with missing delimiters or nothing between them gives none for the whole
      // directive; later children are not tried.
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

// Gives none for a node of another kind and for an include without a delimited path, so callers
// can pass each child without testing it first.
std::optional<ImportStatement> include_statement(std::string_view source, TSNode node) {
  if (!nodes::is(node, "preproc_include")) return std::nullopt;
  auto include = include_path(source, node);
  if (!include) return std::nullopt;
  // The directive's node takes in its line end; the statement stops before it, so that removing
  // the statement by its range leaves the line end in place.
  ByteRange range = nodes::range(node);
  // The clamp keeps `range.end - 1` inside the source in the loop below. If `#include <a.h>`
  // starts at 0 and its node takes in "\r\n", the end goes from 16 back to 14.
  range.end = std::min<std::size_t>(range.end, source.size());
  while (range.end > range.start && (source[range.end - 1] == '\n' || source[range.end - 1] == '\r')) --range.end;
  ImportStatement st;
  st.module_path = std::move(include->path);
  st.raw_text = std::string(source.substr(range.start, range.end - range.start));
  st.default_import = include->kind;
  st.detail.value = ImportDetail::Structured{{}, std::nullopt, std::nullopt, {}, include->kind};
  st.byte_range = range;
  st.kind = ImportKind::SideEffect;
  // The comparison goes through a string_view because `==` on two `const char*` would compare
  // addresses, not text.
  st.group = std::string_view(include->kind) == "system" ? ImportGroup::Stdlib : ImportGroup::External;
  st.fully_recorded = !walk::has_comment(node, st.raw_text, "/");
  return st;
}

// The guard's `#define` when `node` is an include guard.
std::optional<TSNode> guard_define(std::string_view source, TSNode node) {
  // The grammar gives `#ifdef` and `#ifndef` the same node kind, so the text has to tell them
  // apart.
  if (!nodes::is(node, "preproc_ifdef") || !text::trim_whitespace(nodes::text(source, node)).starts_with("#ifndef"))
    return std::nullopt;
  const TSNode name = ts_node_child_by_field_name(node, "name", 4);
  if (ts_node_is_null(name)) return std::nullopt;
  std::optional<TSNode> define;
  // Children up to the end of the guard's name are passed over. The first named child after it
  // that is no comment settles the answer: `#ifndef X`, a comment, `#define X` is a guard, but
  // with an include before the `#define` it is not.
  bool past_name = false, decided = false;
  nodes::for_each_child(node, [&](TSNode child) {
    if (decided) return;
    if (!past_name) {
      past_name = ts_node_start_byte(child) >= ts_node_end_byte(name);
      if (!past_name) return;
    }
    if (!ts_node_is_named(child) || parser::is_comment(child)) return;
    decided = true;
    // A child without a name field gives a null node here, so it is tested before its text is
    // read.
    const TSNode defined = ts_node_child_by_field_name(child, "name", 4);
    if (nodes::is(child, "preproc_def") && !ts_node_is_null(defined) &&
        nodes::text(source, defined) == nodes::text(source, name))
      define = child;
  });
  return define;
}

}  // namespace

std::optional<TSNode> include_guard_define(std::string_view source, const parser::Tree& tree) {
  if (!tree) return std::nullopt;
  std::optional<TSNode> define;
  // The callback returns nothing and cannot stop the loop, so this flag turns the calls after the
  // deciding child into no-ops.
  bool decided = false;
  nodes::for_each_child(tree.root(), [&](TSNode child) {
    if (decided || !ts_node_is_named(child) || parser::is_comment(child)) return;
    decided = true;
    define = guard_define(source, child);
  });
  return define;
}

std::optional<std::string> delimited_text(std::string_view source, TSNode node, char open, char close) {
  const std::string_view text = text::trim_whitespace(nodes::text(source, node));
  // The size test comes first: a lone `"` would otherwise match as both opening and closing
  // delimiter, and `size() - 2` below would wrap around.
  if (text.size() < 2 || text.front() != open || text.back() != close) return std::nullopt;
  const std::string_view inner = text::trim_whitespace(text.substr(1, text.size() - 2));
  if (inner.empty()) return std::nullopt;
  return std::string(inner);
}

ImportBlock parse_c_includes(std::string_view source, const parser::Tree& tree) {
  ImportBlock block;
  if (!tree) return block;
  const std::optional<TSNode> guard = include_guard_define(source, tree);
  nodes::for_each_child(tree.root(), [&](TSNode child) {
    if (auto st = include_statement(source, child)) {
      block.imports.push_back(std::move(*st));
    } else if (guard && ts_node_start_byte(child) <= ts_node_start_byte(*guard) &&
               ts_node_start_byte(*guard) < ts_node_end_byte(child)) {
      // A header's includes sit inside its guard.
      nodes::for_each_child(child, [&](TSNode inner) {
        if (auto st = include_statement(source, inner)) block.imports.push_back(std::move(*st));
      });
    }
  });
  nodes::close_block(block);
  return block;
}

std::string generate_c_include_line(const ImportSpec& spec) {
  // The request's import kind wins: "system" there with a default import of "local" still gives
  // angle brackets.
  const std::optional<std::string_view> kind = spec.import_kind ? spec.import_kind : spec.default_import;
  if (kind && *kind == "local") return "#include \"" + std::string(spec.module) + "\"";
  return "#include <" + std::string(spec.module) + ">";
}

// Parsed statements do not ask here; they take their group from their delimiters.
ImportGroup c_group(std::string_view) { return ImportGroup::Stdlib; }

}  // namespace qor::imports::c
