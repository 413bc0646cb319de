/*
 * Reads top-level `use` declarations into ImportStatement records, groups them by their first path
 * segment and prints new `use` lines. `parse_use` walks the children of a declaration, gathering
 * path, list members and visibility, and gives nothing when no path turned up. Members or
 * modifiers it cannot store clear `fully_recorded`.
 */
#include "imports/mod/rust.h"

#include "imports/mod/nodes.h"
#include "imports/mod/specifiers.h"

namespace qor::imports {
namespace {

bool is_path(TSNode node) { return nodes::is(node, "identifier") || nodes::is(node, "scoped_identifier"); }

std::optional<ImportStatement> parse_use(std::string_view source, TSNode node) {
  ImportStatement st;
  std::optional<std::string_view> visibility;
  bool unrecorded_members = false;
  nodes::for_each_child(node, [&](TSNode child) {
    if (nodes::is(child, "visibility_modifier")) {
      visibility = nodes::text(source, child);
    } else if (is_path(child) || nodes::is(child, "use_as_clause")) {
      // An `as` clause is kept whole: `use a::b as c;` has the path `a::b as c` and no names.
      st.module_path = std::string(nodes::text(source, child));
    } else if (nodes::is(child, "scoped_use_list")) {
      st.module_path = std::string(nodes::text(source, child));
      st.names.clear();
      nodes::for_each_child(child, [&](TSNode list) {
        if (!nodes::is(list, "use_list")) return;
        nodes::for_each_child(list, [&](TSNode member) {
          // Commas and braces are unnamed nodes, so they must not count as unrecorded members.
          if (is_path(member)) st.names.emplace_back(nodes::text(source, member));
          else if (ts_node_is_named(member)) unrecorded_members = true;  // `self`, `a as b`, `b::{c}`, `*`
        });
      });
    }
  });
  if (st.module_path.empty()) return std::nullopt;  // `use a::*;`, `use {a, b};`
  st.byte_range = nodes::range(node);
  st.raw_text = std::string(nodes::text(source, node));
  // `default_import` carries the visibility here. `pub(crate)` is stored as `pub` too, so the
  // check below needs the modifier's source text.
  if (visibility) st.default_import = "pub";
  st.detail.value = ImportDetail::RustUse{st.default_import, st.names};
  st.group = rust_group(st.module_path);
  // The model keeps only "pub": `pub(crate)` and the like would widen on a reprint.
  st.fully_recorded = !unrecorded_members && (!visibility || *visibility == "pub") && !nodes::contains_comment(node);
  return st;
}

}  // namespace

ImportGroup rust_group(std::string_view module_path) {
  // `std::io` is cut to `std`; a path without `::` is compared whole, so `serde` ends up External.
  const std::string_view first = module_path.substr(0, module_path.find("::"));
  if (first == "std" || first == "core" || first == "alloc") return ImportGroup::Stdlib;
  if (first == "crate" || first == "self" || first == "super") return ImportGroup::Internal;
  return ImportGroup::External;
}

ImportBlock parse_rust_uses(std::string_view source, const parser::Tree& tree) {
  return nodes::collect_top_level(tree, [&](TSNode child) -> std::optional<ImportStatement> {
    if (!nodes::is(child, "use_declaration")) return std::nullopt;
    return parse_use(source, child);
  });
}

std::string generate_rust_use_line(const ImportSpec& spec) {
  if (spec.names.empty()) return "use " + std::string(spec.module) + ";";
  std::vector<std::string> names(spec.names.begin(), spec.names.end());
  // Works on a copy, as the spec only borrows its names. A single name still gets braces: `use
  // m::{a};`.
  sort_specifiers(names);
  return "use " + std::string(spec.module) + "::{" + nodes::join(names, ", ") + "};";
}

}  // namespace qor::imports
