/*
 * Merges trait names into the derive attribute of a top-level Rust item, or writes a new attribute
 * line above it. find_target_item turns a name into the item's start byte; apply_derives takes
 * that byte, gathers the attributes above the item, and rewrites the lowest derive among them or
 * inserts one. Both scan only the root's direct children, so an item inside a module is not found.
 * Text, tree and start byte must belong together, since the tree's offsets are applied to the text
 * as they are.
 */
#include "refactor/add_derive.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "parser/extract.h"
#include "support/text.h"

namespace qor::refactor::add_derive {

namespace {

struct Attribute {
  std::uint32_t start, end;
  std::string_view text;
};

// The names inside "#[derive(...)]", or nothing when the attribute is not a derive.
std::optional<std::vector<std::string>> derive_names(std::string_view attribute) {
  constexpr std::string_view kOpen = "#[derive(", kClose = ")]";
  std::string_view t = text::trim_whitespace(attribute);
  if (t.size() <= 8 || !t.starts_with(kOpen) || !t.ends_with(kClose)) return std::nullopt;
  if (t.size() < kOpen.size() + kClose.size()) return std::nullopt;
  std::string_view inner = t.substr(kOpen.size(), t.size() - kOpen.size() - kClose.size());
  std::vector<std::string> names;
  // A trailing comma or an empty list yields empty pieces, which are dropped: "Clone, Debug,"
  // gives Clone and Debug.
  while (true) {
    const std::size_t comma = inner.find(',');
    std::string_view piece = text::trim_whitespace(inner.substr(0, comma));
    if (!piece.empty()) names.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    inner.remove_prefix(comma + 1);
  }
  return names;
}

// The attributes that stand directly above the item. Comments, doc comments included, do not
// part an attribute from its item: the compiler attaches it across them, and missing it would
// derive a trait twice.
std::vector<Attribute> attributes_above(std::string_view text, TSNode root, std::uint32_t item_start) {
  std::vector<Attribute> attrs;
  const std::uint32_t n = ts_node_child_count(root);
  for (std::uint32_t i = 0; i < n; ++i) {
    const TSNode child = ts_node_child(root, i);
    if (parser::node_has_kind(child, "attribute_item")) {
      attrs.push_back({ts_node_start_byte(child), ts_node_end_byte(child), parser::node_text(child, text)});
    } else if (ts_node_start_byte(child) == item_start) {
      break;
    } else if (!parser::is_comment(child)) {
      // Another item in between owns the attributes gathered so far, so the list starts afresh.
      attrs.clear();
    }
  }
  return attrs;
}

}  // namespace

DeriveLookup find_target_item(TSNode root, std::string_view text, std::string_view target) {
  DeriveLookup out;
  const std::uint32_t n = ts_node_child_count(root);
  for (std::uint32_t i = 0; i < n; ++i) {
    const TSNode child = ts_node_child(root, i);
    if (!parser::node_has_kind(child, "struct_item") && !parser::node_has_kind(child, "enum_item")) continue;
    const auto name = parser::first_child_of_kind(child, "type_identifier");
    if (!name) continue;
    std::string_view name_text = parser::node_text(*name, text);
    out.names.emplace_back(name_text);
    if (name_text == target) {
      out.item_start = ts_node_start_byte(child);
      return out;
    }
  }
  return out;
}

DeriveEdit apply_derives(std::string_view text, TSNode root, std::uint32_t item_start,
                         const std::vector<std::string>& requested) {
  const std::vector<Attribute> attrs = attributes_above(text, root, item_start);
  std::size_t start = item_start, end = item_start;
  std::string replacement;
  DeriveEdit out;
  const Attribute* derive = nullptr;
  std::vector<std::string> merged;
  // Read from the item upwards, so of several derives the one nearest the item is extended.
  for (auto it = attrs.rbegin(); it != attrs.rend(); ++it) {
    if (auto names = derive_names(it->text)) {
      derive = &*it;
      merged = std::move(*names);
      break;
    }
  }
  if (derive) {
    for (const std::string& name : requested) {
      // Names already there keep their order and the new ones follow once each: Debug, with Clone
      // and Debug requested, gives "#[derive(Debug, Clone)]".
      if (std::find(merged.begin(), merged.end(), name) == merged.end()) merged.push_back(name);
    }
    start = derive->start;
    end = derive->end;
    replacement = fmt::format("#[derive({})]", fmt::join(merged, ", "));
    out.derives = std::move(merged);
  } else {
    const std::size_t nl = text.substr(0, item_start).rfind('\n');
    // An empty range at the start of the item's line: attributes on the lines above stay above the
    // new one, and an item on the first line gives 0.
    start = end = nl == std::string_view::npos ? 0 : nl + 1;
    const std::string_view indent = text::leading_whitespace(text.substr(start, item_start - start));
    replacement = fmt::format("{}#[derive({})]\n", indent, fmt::join(requested, ", "));
    out.derives = requested;
  }
  auto edited = edit::replace_byte_range(text, start, end, replacement);
  if (edited) {
    out.text = std::move(*edited);
    out.edit = {start, end, std::move(replacement)};
  } else {
    // A refused edit leaves the text as it was and the edit record at its defaults.
    out.text = std::string(text);
  }
  return out;
}

}  // namespace qor::refactor::add_derive
