#include "callgraph_store/queries.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "callgraph_store/keys.h"
#include "callgraph_store/schema.h"

namespace qor::callgraph_store {
namespace {

// The store's key for a path given relative to the root or absolute; never fails.
std::string store_key(const CallgraphStore& store, std::string_view file) {
  return relative_path(store.root_path(), absolute_path(store.root_path(), std::filesystem::path(file)));
}

// The frame every query shares: a ready store under its mutex, then one freshly prepared
// statement run with `params`, each row handed to `read_row` (which may skip it).
template <class Row, class ReadRow>
tl::expected<std::vector<Row>, CallgraphStoreError> run_query(CallgraphStore& store, std::string_view sql,
                                                              std::span<const db::Param> params, ReadRow read_row) {
  auto guard = store.lock();
  auto ready = read_ready_state(guard.conn());
  if (!ready) return tl::unexpected(ready.error());
  if (!*ready) return tl::unexpected(CallgraphStoreError::Unavailable{std::string(kNotReadyReason)});
  auto st = guard.conn().prepare(sql);
  if (!st) return tl::unexpected(st.error());
  if (auto bound = st->bind_all(params); !bound) return tl::unexpected(bound.error());
  std::vector<Row> rows;
  while (true) {
    auto more = st->step();
    if (!more) return tl::unexpected(more.error());
    if (!*more) break;
    auto row = read_row(guard.conn(), *st);
    if (!row) return tl::unexpected(row.error());
    if (*row) rows.push_back(std::move(**row));
  }
  return rows;
}

// Lines and offsets: a negative stored value reads as 0; lines keep their low 32 bits.
tl::expected<std::uint64_t, CallgraphStoreError> clamped(const db::Statement& row, int column) {
  auto v = required_int(row, column);
  if (!v) return tl::unexpected(v.error());
  return static_cast<std::uint64_t>(std::max<std::int64_t>(*v, 0));
}

tl::expected<std::optional<StoreNode>, CallgraphStoreError> target_node(db::Connection& conn, const db::Statement& row,
                                                                        int column) {
  auto id = row.text(column);
  if (!id) return tl::unexpected(id.error());
  if (!*id) return std::nullopt;
  return node_by_id(conn, **id);
}

// The columns after the two node ids, as callers and callees both select them.
tl::expected<void, CallgraphStoreError> read_edge_tail(const db::Statement& row, int first, CallEdge& edge) {
  auto target_file = required_text(row, first);
  if (!target_file) return tl::unexpected(target_file.error());
  auto target_symbol = required_text(row, first + 1);
  if (!target_symbol) return tl::unexpected(target_symbol.error());
  auto line = clamped(row, first + 2);
  if (!line) return tl::unexpected(line.error());
  auto byte_start = clamped(row, first + 3);
  if (!byte_start) return tl::unexpected(byte_start.error());
  auto byte_end = clamped(row, first + 4);
  if (!byte_end) return tl::unexpected(byte_end.error());
  auto status = required_text(row, first + 5);
  if (!status) return tl::unexpected(status.error());
  auto provenance = required_text(row, first + 6);
  if (!provenance) return tl::unexpected(provenance.error());
  edge.target_file = std::move(*target_file);
  edge.target_symbol = std::move(*target_symbol);
  edge.line = static_cast<std::uint32_t>(*line);
  edge.byte_start = *byte_start;
  edge.byte_end = *byte_end;
  edge.resolved = *status == "resolved";
  edge.provenance = std::move(*provenance);
  return {};
}

constexpr std::string_view kNodesFrom = "FROM nodes n JOIN files f ON f.path = n.file_path";
constexpr std::string_view kEdgesFrom = "FROM edges e JOIN refs r ON r.ref_id = e.ref_id";
constexpr std::string_view kEdgeTail =
    "e.target_file, e.target_symbol, e.line, r.byte_start, r.byte_end, r.status, e.provenance";

bool is_scoped(std::string_view name) { return name.find("::") != std::string_view::npos; }

auto read_node_row() {
  return [](db::Connection&, const db::Statement& row) -> tl::expected<std::optional<StoreNode>, CallgraphStoreError> {
    auto node = store_node_from_row(row);
    if (!node) return tl::unexpected(node.error());
    return std::optional<StoreNode>(std::move(*node));
  };
}

}  // namespace

tl::expected<std::vector<StoreNode>, CallgraphStoreError> nodes_in_file_by_name(CallgraphStore& store,
                                                                                 std::string_view file,
                                                                                 std::string_view name) {
  const std::string key = store_key(store, file);
  const std::string sql = fmt::format(
      "SELECT {} {} WHERE n.file_path = ?1 AND {} ORDER BY n.scoped_name, n.start_line, n.start_col",
      kStoreNodeColumns, kNodesFrom, is_scoped(name) ? "n.scoped_name = ?2" : "(n.scoped_name = ?2 OR n.name = ?2)");
  const db::Param params[] = {std::string_view(key), name};
  return run_query<StoreNode>(store, sql, params, read_node_row());
}

tl::expected<std::vector<TargetCandidate>, CallgraphStoreError> nodes_by_name(CallgraphStore& store,
                                                                               std::string_view name) {
  const std::string sql =
      fmt::format("SELECT {} {} WHERE {} ORDER BY n.file_path, n.scoped_name, n.start_line, n.start_col",
                  kStoreNodeColumns, kNodesFrom, is_scoped(name) ? "n.scoped_name = ?1" : "n.scoped_name = ?1 OR n.name = ?1");
  const db::Param params[] = {name};
  auto nodes = run_query<StoreNode>(store, sql, params, read_node_row());
  if (!nodes) return tl::unexpected(nodes.error());
  std::map<std::string, std::uint32_t> first_line;  // byte order of the keys is the answer's order
  for (const auto& node : *nodes) {
    auto [at, fresh] = first_line.try_emplace(node.file_path, node.start_line);
    if (!fresh) at->second = std::min(at->second, node.start_line);
  }
  std::vector<TargetCandidate> candidates;
  candidates.reserve(first_line.size());
  for (auto& [file, line] : first_line) candidates.push_back({file, line});
  return candidates;
}

tl::expected<std::vector<CallerEdge>, CallgraphStoreError> callers_of(CallgraphStore& store,
                                                                      std::string_view target_file,
                                                                      std::string_view target_symbol) {
  const std::string key = store_key(store, target_file);
  const std::string sql = fmt::format(
      "SELECT e.source_node, e.target_node, {} {} WHERE e.kind = 'call' AND e.target_file = ?1 AND "
      "e.target_symbol = ?2 ORDER BY e.source_node, r.byte_start, r.line, r.ref_id",
      kEdgeTail, kEdgesFrom);
  const db::Param params[] = {std::string_view(key), target_symbol};
  return run_query<CallerEdge>(
      store, sql, params,
      [](db::Connection& conn, const db::Statement& row) -> tl::expected<std::optional<CallerEdge>, CallgraphStoreError> {
        auto source_id = required_text(row, 0);
        if (!source_id) return tl::unexpected(source_id.error());
        auto source = node_by_id(conn, *source_id);
        if (!source) return tl::unexpected(source.error());
        if (!*source) return std::nullopt;  // the caller's node went away with its file's rows
        CallEdge edge;
        edge.source = std::move(**source);
        auto target = target_node(conn, row, 1);
        if (!target) return tl::unexpected(target.error());
        edge.target = std::move(*target);
        if (auto tail = read_edge_tail(row, 2, edge); !tail) return tl::unexpected(tail.error());
        return std::optional<CallEdge>(std::move(edge));
      });
}

tl::expected<std::vector<CalleeEdge>, CallgraphStoreError> callees_of(CallgraphStore& store, const StoreNode& source) {
  const std::string sql =
      fmt::format("SELECT e.target_node, {} {} WHERE e.kind = 'call' AND e.source_node = ?1 ORDER BY r.byte_start, "
                  "r.line, r.ref_id",
                  kEdgeTail, kEdgesFrom);
  const db::Param params[] = {std::string_view(source.id)};
  return run_query<CalleeEdge>(
      store, sql, params,
      [&source](db::Connection& conn,
                const db::Statement& row) -> tl::expected<std::optional<CalleeEdge>, CallgraphStoreError> {
        CallEdge edge;
        edge.source = source;
        auto target = target_node(conn, row, 0);
        if (!target) return tl::unexpected(target.error());
        edge.target = std::move(*target);
        if (auto tail = read_edge_tail(row, 1, edge); !tail) return tl::unexpected(tail.error());
        return std::optional<CallEdge>(std::move(edge));
      });
}

tl::expected<std::vector<UnresolvedCall>, CallgraphStoreError> unresolved_calls_of(CallgraphStore& store,
                                                                                   const StoreNode& source) {
  constexpr std::string_view kSql =
      "SELECT COALESCE(short_name, full_ref, ''), full_ref, line, byte_start, byte_end FROM refs "
      "WHERE caller_node = ?1 AND kind = 'call' AND status = 'unresolved' AND NOT EXISTS "
      "(SELECT 1 FROM edges e WHERE e.ref_id = refs.ref_id AND e.kind = 'call') ORDER BY byte_start, line, ref_id";
  const db::Param params[] = {std::string_view(source.id)};
  return run_query<UnresolvedCall>(
      store, kSql, params,
      [&source](db::Connection&,
                const db::Statement& row) -> tl::expected<std::optional<UnresolvedCall>, CallgraphStoreError> {
        UnresolvedCall call;
        call.source = source;
        auto name = required_text(row, 0);
        if (!name) return tl::unexpected(name.error());
        call.name = std::move(*name);
        auto full_ref = row.text(1);
        if (!full_ref) return tl::unexpected(full_ref.error());
        call.full_ref = std::move(*full_ref);
        auto line = clamped(row, 2);
        if (!line) return tl::unexpected(line.error());
        auto byte_start = clamped(row, 3);
        if (!byte_start) return tl::unexpected(byte_start.error());
        auto byte_end = clamped(row, 4);
        if (!byte_end) return tl::unexpected(byte_end.error());
        call.line = static_cast<std::uint32_t>(*line);
        call.byte_start = *byte_start;
        call.byte_end = *byte_end;
        return std::optional<UnresolvedCall>(std::move(call));
      });
}

}  // namespace qor::callgraph_store
