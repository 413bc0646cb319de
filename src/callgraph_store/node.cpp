#include "callgraph_store/node.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "support/text.h"

namespace qor::callgraph_store {

tl::expected<std::string, CallgraphStoreError> required_text(const db::Statement& row, int column) {
  auto v = row.text(column);
  if (!v) return tl::unexpected(v.error());
  if (!*v) {
    return tl::unexpected(db::SqliteError{SQLITE_MISMATCH, fmt::format("Invalid column type Null at index: {}", column)});
  }
  return std::move(**v);
}

tl::expected<std::int64_t, CallgraphStoreError> required_int(const db::Statement& row, int column) {
  auto v = row.int64(column);
  if (!v) return tl::unexpected(v.error());
  if (!*v) {
    return tl::unexpected(db::SqliteError{SQLITE_MISMATCH, fmt::format("Invalid column type Null at index: {}", column)});
  }
  return **v;
}

namespace {

// Held like every line of the store, as its low 32 bits, before the 1 is added (which stops at the
// largest value rather than wrapping to 0).
std::uint32_t one_based_line(std::int64_t stored) {
  const auto line = static_cast<std::uint32_t>(std::max<std::int64_t>(stored, 0));
  return line == std::numeric_limits<std::uint32_t>::max() ? line : line + 1;
}

}  // namespace

std::string lang_store_name(parser::LangId lang) { return text::ascii_lower(parser::lang_name(lang)); }

std::optional<parser::LangId> parse_lang_name(std::string_view name) {
  for (std::size_t i = 0; i < parser::kLangCount; ++i) {
    const auto lang = static_cast<parser::LangId>(i);
    if (lang_store_name(lang) == name) return lang;
  }
  return std::nullopt;
}

tl::expected<StoreNode, CallgraphStoreError> store_node_from_row(const db::Statement& row, int first) {
  StoreNode node;
  for (auto [column, field] : {std::pair{0, &node.id}, {1, &node.file_path}, {2, &node.scoped_name}, {3, &node.name},
                               {4, &node.kind}}) {
    auto v = required_text(row, first + column);
    if (!v) return tl::unexpected(v.error());
    *field = std::move(*v);
  }
  for (auto [column, field] : {std::pair{5, &node.start_line}, {6, &node.end_line}}) {
    auto v = required_int(row, first + column);
    if (!v) return tl::unexpected(v.error());
    *field = one_based_line(*v);
  }
  auto signature = row.text(first + 7);
  if (!signature) return tl::unexpected(signature.error());
  node.signature = std::move(*signature);
  for (auto [column, field] : {std::pair{8, &node.exported}, {9, &node.is_callgraph_entry_point}}) {
    auto v = required_int(row, first + column);
    if (!v) return tl::unexpected(v.error());
    *field = *v != 0;
  }
  auto lang = required_text(row, first + 10);
  if (!lang) return tl::unexpected(lang.error());
  node.lang = parse_lang_name(*lang).value_or(parser::LangId::TypeScript);
  return node;
}

tl::expected<std::vector<StoreNode>, CallgraphStoreError> collect_store_nodes(db::Statement& query,
                                                                               std::span<const db::Param> params) {
  if (auto bound = query.bind_all(params); !bound) return tl::unexpected(bound.error());
  std::vector<StoreNode> nodes;
  nodes.reserve(4);
  while (true) {
    auto row = query.step();
    if (!row) return tl::unexpected(row.error());
    if (!*row) break;
    auto node = store_node_from_row(query);
    if (!node) return tl::unexpected(node.error());
    nodes.push_back(std::move(*node));
  }
  return nodes;
}

tl::expected<std::optional<StoreNode>, CallgraphStoreError> node_by_id(db::Connection& conn, std::string_view id) {
  auto st = conn.prepare(fmt::format("SELECT {} FROM nodes n JOIN files f ON f.path = n.file_path WHERE n.id = ?1",
                                     kStoreNodeColumns));
  if (!st) return tl::unexpected(st.error());
  const db::Param params[] = {id};
  auto nodes = collect_store_nodes(*st, params);
  if (!nodes) return tl::unexpected(nodes.error());
  if (nodes->empty()) return std::nullopt;
  return std::move(nodes->front());
}

}  // namespace qor::callgraph_store
