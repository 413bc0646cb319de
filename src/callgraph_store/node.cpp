/*
 * Turns rows of a node query into StoreNode values and maps languages to and from the names kept
 * in the store. A lookup by id prepares a statement, collect_store_nodes binds and steps it, and
 * store_node_from_row converts each row. The first error ends the chain and is returned in place
 * of any nodes already read.
 */
#include "callgraph_store/node.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "support/text.h"

namespace qor::callgraph_store {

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
    // Compares with what lang_store_name writes, so both directions follow one spelling. The loop
    // needs the LangId values to run from 0 to kLangCount - 1 without gaps.
    if (lang_store_name(lang) == name) return lang;
  }
  return std::nullopt;
}

tl::expected<StoreNode, CallgraphStoreError> store_node_from_row(const db::Statement& row, int first) {
  // The types are matched to columns by position. A change to kStoreNodeColumns must be made here
  // and in the binding below too, or fields get each other's values.
  auto values = row.row<std::string, std::string, std::string, std::string, std::string, std::int64_t, std::int64_t,
                        std::optional<std::string>, std::int64_t, std::int64_t, std::string>(first);
  if (!values) return tl::unexpected(values.error());
  auto& [id, file_path, scoped_name, name, kind, start_line, end_line, signature, exported, entry_point, lang] =
      *values;
  StoreNode node;
  node.id = std::move(id);
  node.file_path = std::move(file_path);
  node.scoped_name = std::move(scoped_name);
  node.name = std::move(name);
  node.kind = std::move(kind);
  node.start_line = one_based_line(start_line);
  node.end_line = one_based_line(end_line);
  node.signature = std::move(signature);
  node.exported = exported != 0;
  node.is_callgraph_entry_point = entry_point != 0;
  // An unknown language name is no error, so the node still comes back with its other fields
  // intact.
  node.lang = parse_lang_name(lang).value_or(parser::LangId::TypeScript);
  return node;
}

tl::expected<std::vector<StoreNode>, CallgraphStoreError> collect_store_nodes(db::Statement& query,
                                                                               std::span<const db::Param> params) {
  if (auto bound = query.bind_all(params); !bound) return tl::unexpected(bound.error());
  std::vector<StoreNode> nodes;
  nodes.reserve(4);
  while (true) {
    // A step has three outcomes: an error, false after the last row, or true with a row ready to
    // read.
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
  // The inner join supplies the language, and it also means that a node without its files row is
  // reported as none.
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
