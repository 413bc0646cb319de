/*
 * Reads Go import declarations into one statement record per spec, prints single import specs, and
 * tells where the declarations lie in the file. The functions that take a tree share one helper
 * that visits the import declarations directly under the root, so a null tree gives an empty
 * block, nullopt or false. No state is kept between calls.
 */
#include "imports/mod/go.h"

#include "imports/mod/nodes.h"

namespace qor::imports {
namespace {

std::string quoted(std::string_view module) { return "\"" + std::string(module) + "\""; }

template <class F>
void for_each_declaration(const parser::Tree& tree, F&& f) {
  if (!tree) return;
  nodes::for_each_child(tree.root(), [&](TSNode child) {
    if (nodes::is(child, "import_declaration")) f(child);
  });
}

}  // namespace

// Whatever names the package, be it an identifier, `.` or `_`, lands in `default_import`: `_
// "embed"` gives "_". `byte_range` covers the spec alone, leaving the `import` keyword and any
// parentheses outside.
std::optional<ImportStatement> parse_go_import_spec(std::string_view source, TSNode spec) {
  std::optional<std::string_view> package, path;
  nodes::for_each_child(spec, [&](TSNode child) {
    if (nodes::is(child, "dot") || nodes::is(child, "blank_identifier") || nodes::is(child, "package_identifier") ||
        nodes::is(child, "identifier"))
      package = nodes::text(source, child);
    else if (nodes::is(child, "interpreted_string_literal"))
      path = nodes::strip_chars(nodes::text(source, child), "\"");
  });
  if (!path || path->empty()) return std::nullopt;
  ImportStatement st;
  st.byte_range = nodes::range(spec);
  st.raw_text = std::string(nodes::text(source, spec));
  st.module_path = std::string(*path);
  if (package) st.default_import = std::string(*package);
  st.detail.value = ImportDetail::Go{st.default_import};
  st.group = go_group(st.module_path);
  st.fully_recorded = !nodes::contains_comment(spec);
  return st;
}

ImportBlock parse_go_imports(std::string_view source, const parser::Tree& tree) {
  ImportBlock block;
  auto collect = [&](TSNode spec) {
    if (auto st = parse_go_import_spec(source, spec)) block.imports.push_back(std::move(*st));
  };
  for_each_declaration(tree, [&](TSNode declaration) {
    nodes::for_each_child(declaration, [&](TSNode child) {
      if (nodes::is(child, "import_spec")) {
        collect(child);
      } else if (nodes::is(child, "import_spec_list")) {
        nodes::for_each_child(child, [&](TSNode spec) {
          if (nodes::is(spec, "import_spec")) collect(spec);
        });
      }
    });
  });
  nodes::close_block(block);
  return block;
}

// A dot anywhere in the path decides: "net/http" is Stdlib, "a.b/c" is External.
ImportGroup go_group(std::string_view module_path) {
  return module_path.find('.') != std::string_view::npos ? ImportGroup::External : ImportGroup::Stdlib;
}

std::string generate_go_import_line(const ImportSpec& spec) {
  return go_import_spec_line(spec.module, spec.default_import, false);
}

// For module "fmt" and alias f the result is a tab and `f "fmt"` inside a block, or `import f
// "fmt"` outside one. No line break is appended.
std::string go_import_spec_line(std::string_view module, std::optional<std::string_view> alias, bool in_block) {
  std::string line = in_block ? "\t" : "import ";
  if (alias) {
    line += *alias;
    line += ' ';
  }
  return line + quoted(module);
}

bool go_has_spec_list(TSNode declaration) {
  bool found = false;
  nodes::for_each_child(declaration, [&](TSNode child) { found = found || nodes::is(child, "import_spec_list"); });
  return found;
}

// The first declaration with a spec list wins, and the range is that of the whole declaration,
// keyword included.
std::optional<ByteRange> go_grouped_import_range(const parser::Tree& tree) {
  std::optional<ByteRange> out;
  for_each_declaration(tree, [&](TSNode declaration) {
    if (!out && go_has_spec_list(declaration)) out = nodes::range(declaration);
  });
  return out;
}

// Declarations at 10 to 20 and 30 to 50 give 10 to 50, so whatever stands between them is part of
// the span.
std::optional<ByteRange> go_import_declarations_span(const parser::Tree& tree) {
  std::optional<ByteRange> out;
  for_each_declaration(tree, [&](TSNode declaration) {
    const ByteRange r = nodes::range(declaration);
    if (!out) out = r;
    out->start = std::min(out->start, r.start);
    out->end = std::max(out->end, r.end);
  });
  return out;
}

// Both ends are exclusive: for a grouped declaration at 10 to 40, offsets 10 and 40 count as
// outside and 11 as inside, because text inserted at either edge lands before or after the
// declaration.
bool go_offset_in_grouped_import(const parser::Tree& tree, std::size_t offset) {
  bool inside = false;
  for_each_declaration(tree, [&](TSNode declaration) {
    const ByteRange r = nodes::range(declaration);
    inside = inside || (r.start < offset && offset < r.end && go_has_spec_list(declaration));
  });
  return inside;
}

}  // namespace qor::imports
