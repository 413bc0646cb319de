#include "callgraph_store/stored_rows.h"

#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "callgraph_store/row_writer.h"
#include "callgraph_store/statement_rows.h"

namespace qor::callgraph_store {
namespace {

constexpr std::string_view kNodesSql =
    "SELECT id, file_path, name, scoped_name, kind, start_line, start_col, end_line, end_col, range_ordinal, "
    "signature, exported, is_default_export, is_type_like, is_callgraph_entry_point, provenance FROM nodes "
    "WHERE file_path = ?1 ORDER BY rowid";
constexpr std::string_view kRefsSql =
    "SELECT ref_id, caller_node, caller_file, kind, short_name, full_ref, module_path, import_kind, local_name, "
    "requested_name, namespace_alias, wildcard, line, byte_start, byte_end, status, target_node, target_file, "
    "target_symbol, provenance FROM refs WHERE caller_file = ?1 ORDER BY rowid";
// Every edge, positional or heuristic, is made from its reference's caller node: the edges of a
// file's references are found among those of its caller nodes, a few index walks per file rather
// than one per reference.
constexpr std::string_view kEdgesSql =
    "SELECT ref_id, edge_id, source_node, target_node, target_file, target_symbol, kind, line, provenance "
    "FROM edges WHERE source_node = ?1";

// The heuristic pass's edges go and come back with its own run over the file, whatever happens
// to the references they were made from: they are only noted.
bool heuristic_provenance(std::string_view provenance) {
  return provenance == "name_match" || provenance == "type_match";
}

// A column value as the writer stores it.
std::int64_t stored_number(std::uint64_t v) {
  return static_cast<std::int64_t>(std::min<std::uint64_t>(v, std::numeric_limits<std::int64_t>::max()));
}

template <typename T>
tl::expected<void, CallgraphStoreError> failed(const tl::expected<T, db::SqliteError>& r) {
  return tl::unexpected(CallgraphStoreError(r.error()));
}

}  // namespace

bool written_as(const StoredNode& s, const NodeRow& n) {
  return s.id == n.id && s.file_path == n.file_path && s.name == n.name && s.scoped_name == n.scoped_name &&
         s.kind == n.kind && s.start_line == n.start_line && s.start_col == n.start_col &&
         s.end_line == n.end_line && s.end_col == n.end_col && s.range_ordinal == n.range_ordinal &&
         s.signature == n.signature && s.exported == (n.exported ? 1 : 0) &&
         s.is_default_export == (n.is_default_export ? 1 : 0) && s.is_type_like == (n.is_type_like ? 1 : 0) &&
         s.is_callgraph_entry_point == (n.is_callgraph_entry_point ? 1 : 0) && s.provenance == kTreeSitterProvenance;
}

bool written_as(const StoredRef& s, const ResolvedRef& ref) {
  const RawRef& r = ref.row;
  const std::optional<std::string> full_ref = r.full_ref ? std::optional<std::string>(r.full_ref.get()) : std::nullopt;
  const bool row_same =
      s.ref_id == r.ref_id && s.caller_node == r.caller_node && s.caller_file == r.caller_file && s.kind == r.kind &&
      s.short_name == r.short_name && s.full_ref == full_ref && s.module_path == r.module_path &&
      s.import_kind == r.import_kind && s.local_name == r.local_name && s.requested_name == r.requested_name &&
      s.namespace_alias == r.namespace_alias && s.wildcard == (r.wildcard ? 1 : 0) &&
      s.line == stored_number(r.line) && s.byte_start == stored_number(r.byte_start) &&
      s.byte_end == stored_number(r.byte_end) && s.status == ref.status && s.target_node == ref.target_node &&
      s.target_file == ref.target_file && s.target_symbol == ref.target_symbol &&
      s.provenance == kTreeSitterProvenance;
  if (!row_same) return false;
  if (!ref.edge) return s.edges.empty();
  if (s.edges.size() != 1) return false;
  const StoredEdge& se = s.edges.front();
  return se.edge_id == ref.edge->edge_id() && se.source_node == r.caller_node.value_or("") &&
         se.target_node == ref.target_node && se.target_file == ref.target_file.value_or("") &&
         se.target_symbol == ref.target_symbol.value_or("") && se.kind == "call" &&
         se.line == stored_number(r.line) && se.provenance == kTreeSitterProvenance;
}

tl::expected<StoredRowReader, CallgraphStoreError> StoredRowReader::prepare(db::Connection& conn) {
  auto nodes = conn.prepare(kNodesSql);
  if (!nodes) return tl::unexpected(nodes.error());
  auto refs = conn.prepare(kRefsSql);
  if (!refs) return tl::unexpected(refs.error());
  auto edges = conn.prepare(kEdgesSql);
  if (!edges) return tl::unexpected(edges.error());
  return StoredRowReader(std::move(*nodes), std::move(*refs), std::move(*edges));
}

tl::expected<std::vector<StoredNode>, CallgraphStoreError> StoredRowReader::nodes(std::string_view key) {
  using Text = std::optional<std::string>;
  using Int = std::int64_t;
  std::vector<StoredNode> out;
  auto read = each_row(nodes_, key, [&](db::Statement& st) -> tl::expected<void, CallgraphStoreError> {
    auto v = st.row<std::string, std::string, std::string, std::string, std::string, Int, Int, Int, Int, Int, Text, Int,
                    Int, Int, Int, std::string>();
    if (!v) return failed(v);
    StoredNode n;
    std::tie(n.id, n.file_path, n.name, n.scoped_name, n.kind, n.start_line, n.start_col, n.end_line, n.end_col,
             n.range_ordinal, n.signature, n.exported, n.is_default_export, n.is_type_like,
             n.is_callgraph_entry_point, n.provenance) = std::move(*v);
    out.push_back(std::move(n));
    return {};
  });
  if (!read) return tl::unexpected(read.error());
  return out;
}

tl::expected<StoredRefs, CallgraphStoreError> StoredRowReader::refs(std::string_view caller_key) {
  using Text = std::optional<std::string>;
  StoredRefs out;
  std::unordered_map<std::string, std::size_t> by_id;
  auto refs = each_row(refs_, caller_key, [&](db::Statement& st) -> tl::expected<void, CallgraphStoreError> {
    auto v = st.row<std::string, Text, std::string, std::string, Text, Text, Text, Text, Text, Text, Text,
                    std::int64_t, std::int64_t, std::int64_t, std::int64_t, std::string, Text, Text, Text,
                    std::string>();
    if (!v) return failed(v);
    StoredRef s;
    std::tie(s.ref_id, s.caller_node, s.caller_file, s.kind, s.short_name, s.full_ref, s.module_path, s.import_kind,
             s.local_name, s.requested_name, s.namespace_alias, s.wildcard, s.line, s.byte_start, s.byte_end,
             s.status, s.target_node, s.target_file, s.target_symbol, s.provenance) = std::move(*v);
    by_id.emplace(s.ref_id, out.refs.size());
    out.refs.push_back(std::move(s));
    return {};
  });
  if (!refs) return tl::unexpected(refs.error());
  // Edges of the node from references of other files, if any, are not this file's.
  const auto take_edge = [&](db::Statement& st) -> tl::expected<void, CallgraphStoreError> {
    auto v = st.row<std::string, std::string, std::string, Text, std::string, std::string, std::string, std::int64_t,
                    std::string>();
    if (!v) return failed(v);
    auto& [ref_id, edge_id, source, target_node, target_file, target_symbol, kind, line, provenance] = *v;
    auto at = by_id.find(ref_id);
    if (at == by_id.end()) return {};
    if (heuristic_provenance(provenance)) {
      out.heuristic_edges = true;
    } else {
      out.refs[at->second].edges.push_back({std::move(edge_id), std::move(source), std::move(target_node),
                                            std::move(target_file), std::move(target_symbol), std::move(kind), line,
                                            std::move(provenance)});
    }
    return {};
  };
  std::unordered_set<std::string_view> callers;
  for (const StoredRef& r : out.refs) {
    if (r.caller_node && callers.insert(*r.caller_node).second) {
      if (auto edges = each_row(edges_, *r.caller_node, take_edge); !edges) return tl::unexpected(edges.error());
    }
  }
  return out;
}

}  // namespace qor::callgraph_store
