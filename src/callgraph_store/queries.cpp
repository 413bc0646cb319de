/*
 * Answers questions about nodes, callers, callees and unresolved calls from the store's tables.
 * Each function builds its SQL from shared column lists and joins, then passes it to run_query
 * with a row reader. That helper takes the store's lock, checks readiness, binds the parameters
 * and collects the rows. The readers find their columns by fixed offsets, so the select lists, the
 * width constants and the readers must change together. Results are copies and stay usable after
 * the lock is released.
 */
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
  // Making the path absolute first lets "src/a.ts" and the same file's absolute path under the
  // root end in one key.
  return relative_path(store.root_path(), absolute_path(store.root_path(), std::filesystem::path(file)));
}

// The frame every query shares: a ready store under its mutex, then one freshly prepared
// statement run with `params`, each row handed to `read_row` (which may skip it).
template <class Row, class ReadRow>
tl::expected<std::vector<Row>, CallgraphStoreError> run_query(CallgraphStore& store, std::string_view sql,
                                                              std::span<const db::Param> params, ReadRow read_row) {
  // Held until the function returns, so the readiness check and all rows fall under a single lock.
  // A row reader gets the connection as an argument and must not lock the store itself.
  auto guard = store.lock();
  auto ready = read_ready_state(guard.conn());
  if (!ready) return tl::unexpected(ready.error());
  // A store that can be read but is not ready is an error here, so callers can tell it from a
  // query that matched nothing.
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
    // The outer layer of the reader's answer carries failure and the inner one a skipped row,
    // hence the double dereference.
    if (*row) rows.push_back(std::move(**row));
  }
  return rows;
}

// Lines and offsets: a negative stored value reads as 0; lines keep their low 32 bits.
std::uint64_t clamped(std::int64_t stored) { return static_cast<std::uint64_t>(std::max<std::int64_t>(stored, 0)); }

// The edge's target node, joined into the statement at `first` (its eleven columns, then whether
// the join found it): absent when the edge names none or the node (or its files row) is gone.
tl::expected<std::optional<StoreNode>, CallgraphStoreError> target_node(const db::Statement& row, int first) {
  // The flag is read before the node, because a left join without a match fills the node's columns
  // with NULL, which store_node_from_row rejects as an error. With `first` at 11, the flag is
  // column 22.
  auto found = row.row<std::int64_t>(first + 11);
  if (!found) return tl::unexpected(found.error());
  if (std::get<0>(*found) == 0) return std::nullopt;
  auto node = store_node_from_row(row, first);
  if (!node) return tl::unexpected(node.error());
  return std::optional<StoreNode>(std::move(*node));
}

// The columns after the nodes, as callers and callees both select them.
tl::expected<void, CallgraphStoreError> read_edge_tail(const db::Statement& row, int first, CallEdge& edge) {
  // Seven values in the order of kEdgeTail, starting behind the nodes' columns: at 23 for callers
  // and at 12 for callees.
  auto values =
      row.row<std::string, std::string, std::int64_t, std::int64_t, std::int64_t, std::string, std::string>(first);
  if (!values) return tl::unexpected(values.error());
  auto& [target_file, target_symbol, line, byte_start, byte_end, status, provenance] = *values;
  edge.target_file = std::move(target_file);
  edge.target_symbol = std::move(target_symbol);
  // The line is taken as stored, without the 1 that store_node_from_row adds to a node's lines.
  edge.line = static_cast<std::uint32_t>(clamped(line));
  edge.byte_start = clamped(byte_start);
  edge.byte_end = clamped(byte_end);
  // Any status other than exactly "resolved" reads as false.
  edge.resolved = status == "resolved";
  edge.provenance = std::move(provenance);
  return {};
}

// The inner join drops a node whose files row is gone, as there would be no language to read for
// it.
constexpr std::string_view kNodesFrom = "FROM nodes n JOIN files f ON f.path = n.file_path";
// An edge with its reference and its target node, looked up in the same statement rather than one
// lookup per row: a walk runs thousands of these.
constexpr std::string_view kEdgesFrom =
    "FROM edges e JOIN refs r ON r.ref_id = e.ref_id LEFT JOIN nodes t ON t.id = e.target_node "
    "LEFT JOIN files tf ON tf.path = t.file_path";
// The target's columns in kStoreNodeColumns' order, then whether it was found.
constexpr std::string_view kTargetColumns =
    "t.id, t.file_path, t.scoped_name, t.name, t.kind, t.start_line, t.end_line, t.signature, t.exported, "
    "t.is_callgraph_entry_point, tf.lang, tf.path IS NOT NULL";
// Eleven node columns and the found flag. Both widths are added up to place the later columns, so
// a new node column shifts everything behind it.
constexpr int kTargetWidth = 12;
constexpr int kNodeWidth = 11;
constexpr std::string_view kEdgeTail =
    "e.target_file, e.target_symbol, e.line, r.byte_start, r.byte_end, r.status, e.provenance";

// Decides how a name is matched: "A::run" is compared with scoped names only, while "run" may
// match either the scoped or the plain name.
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
  // The brackets around the OR matter, since AND binds tighter: without them a plain name would
  // also match nodes of other files. Only fixed text is formatted into the statement; the file and
  // name are bound.
  const std::string sql = fmt::format(
      "SELECT {} {} WHERE n.file_path = ?1 AND {} ORDER BY n.scoped_name, n.start_line, n.start_col",
      kStoreNodeColumns, kNodesFrom, is_scoped(name) ? "n.scoped_name = ?2" : "(n.scoped_name = ?2 OR n.name = ?2)");
  // The parameter is a view into `key`, so the string has to live until the query has run.
  const db::Param params[] = {std::string_view(key), name};
  return run_query<StoreNode>(store, sql, params, read_node_row());
}

tl::expected<std::vector<TargetCandidate>, CallgraphStoreError> nodes_by_name(CallgraphStore& store,
                                                                               std::string_view name) {
  // Here the name test is the whole WHERE clause, so its OR needs no brackets.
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
  // The inner join on the calling node leaves out an edge whose caller went away with its file's rows.
  const std::string sql = fmt::format(
      "SELECT {}, {}, {} {} JOIN nodes n ON n.id = e.source_node JOIN files f ON f.path = n.file_path "
      "WHERE e.kind = 'call' AND e.target_file = ?1 AND e.target_symbol = ?2 "
      "ORDER BY e.source_node, r.byte_start, r.line, r.ref_id",
      kStoreNodeColumns, kTargetColumns, kEdgeTail, kEdgesFrom);
  const db::Param params[] = {std::string_view(key), target_symbol};
  return run_query<CallerEdge>(
      store, sql, params,
      [](db::Connection&, const db::Statement& row) -> tl::expected<std::optional<CallerEdge>, CallgraphStoreError> {
        CallEdge edge;
        auto source = store_node_from_row(row, 0);
        if (!source) return tl::unexpected(source.error());
        edge.source = std::move(*source);
        // The source node fills columns 0 to 10, the target with its flag 11 to 22, and the edge's
        // tail follows from 23.
        auto target = target_node(row, kNodeWidth);
        if (!target) return tl::unexpected(target.error());
        edge.target = std::move(*target);
        if (auto tail = read_edge_tail(row, kNodeWidth + kTargetWidth, edge); !tail) return tl::unexpected(tail.error());
        return std::optional<CallEdge>(std::move(edge));
      });
}

tl::expected<std::vector<CalleeEdge>, CallgraphStoreError> callees_of(CallgraphStore& store, const StoreNode& source) {
  // Only the source's id takes part in the search. No source columns are selected, because the
  // caller already holds that node.
  const std::string sql = fmt::format(
      "SELECT {}, {} {} WHERE e.kind = 'call' AND e.source_node = ?1 ORDER BY r.byte_start, r.line, r.ref_id",
      kTargetColumns, kEdgeTail, kEdgesFrom);
  const db::Param params[] = {std::string_view(source.id)};
  return run_query<CalleeEdge>(
      store, sql, params,
      [&source](db::Connection&,
                const db::Statement& row) -> tl::expected<std::optional<CalleeEdge>, CallgraphStoreError> {
        CallEdge edge;
        // The given node is copied into each edge as it is, without checking it against the store.
        // Capturing it by reference works because run_query calls the reader only before it
        // returns.
        edge.source = source;
        // With no source node in the row, the target starts at column 0.
        auto target = target_node(row, 0);
        if (!target) return tl::unexpected(target.error());
        edge.target = std::move(*target);
        if (auto tail = read_edge_tail(row, kTargetWidth, edge); !tail) return tl::unexpected(tail.error());
        return std::optional<CallEdge>(std::move(edge));
      });
}

tl::expected<std::vector<UnresolvedCall>, CallgraphStoreError> unresolved_calls_of(CallgraphStore& store,
                                                                                   const StoreNode& source) {
  // COALESCE ends in an empty string so that the name, read as a required value, is not NULL. The
  // NOT EXISTS test leaves out a reference that already has a call edge although its status says
  // unresolved, so a call listed by callees_of is not listed here again.
  constexpr std::string_view kSql =
      "SELECT COALESCE(short_name, full_ref, ''), full_ref, line, byte_start, byte_end FROM refs "
      "WHERE caller_node = ?1 AND kind = 'call' AND status = 'unresolved' AND NOT EXISTS "
      "(SELECT 1 FROM edges e WHERE e.ref_id = refs.ref_id AND e.kind = 'call') ORDER BY byte_start, line, ref_id";
  const db::Param params[] = {std::string_view(source.id)};
  return run_query<UnresolvedCall>(
      store, kSql, params,
      [&source](db::Connection&,
                const db::Statement& row) -> tl::expected<std::optional<UnresolvedCall>, CallgraphStoreError> {
        // The full reference is optional because its column is selected without a fallback and may
        // be NULL.
        auto values = row.row<std::string, std::optional<std::string>, std::int64_t, std::int64_t, std::int64_t>();
        if (!values) return tl::unexpected(values.error());
        auto& [name, full_ref, line, byte_start, byte_end] = *values;
        UnresolvedCall call;
        call.source = source;
        call.name = std::move(name);
        call.full_ref = std::move(full_ref);
        call.line = static_cast<std::uint32_t>(clamped(line));
        call.byte_start = clamped(byte_start);
        call.byte_end = clamped(byte_end);
        return std::optional<UnresolvedCall>(std::move(call));
      });
}

}  // namespace qor::callgraph_store
