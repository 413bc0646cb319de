// Small node tests the extract module shares: kinds, fields, identity and byte containment. Its
// walks go through the parser's one tree walk (parser/tree_walk.h). Internal to src/extract.
#pragma once

#include <tree_sitter/api.h>

#include <cstdint>
#include <string_view>

namespace qor::extract::detail {

inline bool lies_inside(TSNode node, std::uint32_t from, std::uint32_t to) {
  return ts_node_start_byte(node) >= from && ts_node_end_byte(node) <= to;
}

inline std::string_view kind_of(TSNode node) {
  const char* type = ts_node_type(node);
  return type ? std::string_view(type) : std::string_view();
}

inline bool is_kind(TSNode node, std::string_view kind) { return kind_of(node) == kind; }

inline bool same_node(TSNode a, TSNode b) { return !ts_node_is_null(a) && !ts_node_is_null(b) && ts_node_eq(a, b); }

inline TSNode field(TSNode node, std::string_view name) {
  return ts_node_child_by_field_name(node, name.data(), static_cast<std::uint32_t>(name.size()));
}

}  // namespace qor::extract::detail
