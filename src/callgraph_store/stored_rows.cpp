#include "callgraph_store/stored_rows.h"

#include <array>
#include <functional>
#include <limits>
#include <set>
#include <tuple>
#include <unordered_map>

#include "callgraph_store/row_writer.h"

namespace qor::callgraph_store {
namespace {

constexpr std::string_view kNodesSql =
    "SELECT rowid, id, file_path, name, scoped_name, kind, start_line, start_col, end_line, end_col, range_ordinal, "
    "signature, exported, is_default_export, is_type_like, is_callgraph_entry_point, provenance FROM nodes "
    "WHERE file_path = ?1 ORDER BY rowid";
constexpr std::string_view kNodeBeforeSql = "SELECT max(rowid) FROM nodes WHERE rowid < ?1";
constexpr std::string_view kNodeAfterSql = "SELECT min(rowid) FROM nodes WHERE rowid > ?1";
constexpr std::string_view kRefsSql =
    "SELECT ref_id, caller_node, caller_file, kind, short_name, full_ref, module_path, import_kind, local_name, "
    "requested_name, namespace_alias, wildcard, line, byte_start, byte_end, status, target_node, target_file, "
    "target_symbol, provenance FROM refs WHERE caller_file = ?1 ORDER BY rowid";
// Every edge is made from its reference's caller node, so the edges of a file's references are
// those leaving the file's caller nodes: one index walk per caller rather than one per reference.
constexpr std::string_view kEdgesSql =
    "SELECT ref_id, edge_id, source_node, target_node, target_file, target_symbol, kind, line, provenance "
    "FROM edges WHERE source_node IN (SELECT caller_node FROM refs WHERE caller_file = ?1)";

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

// Every row of `st` for `key`, each handed to `take`; the statement is reset afterwards.
template <typename Take>
tl::expected<void, CallgraphStoreError> each_row(db::Statement& st, std::string_view key, Take&& take) {
  const db::Param params[] = {key};
  if (auto b = st.bind_all(params); !b) return failed(b);
  tl::expected<void, CallgraphStoreError> result;
  for (;;) {
    auto more = st.step();
    if (!more) {
      result = failed(more);
      break;
    }
    if (!*more) break;
    if (result = take(st); !result) break;
  }
  auto reset = st.reset();
  if (result && !reset) return failed(reset);
  return result;
}

}  // namespace

// A stored node's columns after its rowid, read in place.
using NodeColumns = std::tuple<std::string_view, std::string_view, std::string_view, std::string_view, std::string_view,
                               std::int64_t, std::int64_t, std::int64_t, std::int64_t, std::int64_t,
                               std::optional<std::string_view>, std::int64_t, std::int64_t, std::int64_t,
                               std::int64_t, std::string_view>;

template <class... Ts>
db::Result<std::tuple<Ts...>> row_of(const db::Statement& st, int first, std::tuple<Ts...>*) {
  return st.row<Ts...>(first);
}

// True when writing `n` as RowWriter::insert_file_rows writes it would leave exactly the stored row.
bool written_as(const NodeColumns& stored, const NodeRow& n) {
  const auto& [id, file_path, name, scoped_name, kind, start_line, start_col, end_line, end_col, range_ordinal,
               signature, exported, is_default_export, is_type_like, is_entry_point, provenance] = stored;
  return id == n.id && file_path == n.file_path && name == n.name && scoped_name == n.scoped_name && kind == n.kind &&
         start_line == n.start_line && start_col == n.start_col && end_line == n.end_line && end_col == n.end_col &&
         range_ordinal == n.range_ordinal && signature == n.signature && exported == (n.exported ? 1 : 0) &&
         is_default_export == (n.is_default_export ? 1 : 0) && is_type_like == (n.is_type_like ? 1 : 0) &&
         is_entry_point == (n.is_callgraph_entry_point ? 1 : 0) && provenance == kTreeSitterProvenance;
}

// `count` rowids strictly between `lo` and `hi`, ascending and evenly apart, which leaves room on
// both sides for the next edit there. The caller has checked that they fit.
void spread(std::int64_t lo, std::int64_t hi, std::size_t count, std::vector<std::int64_t>& out) {
  const std::int64_t step = (hi - lo) / static_cast<std::int64_t>(count + 1);
  for (std::size_t i = 1; i <= count; ++i) out.push_back(lo + step * static_cast<std::int64_t>(i));
}

// A stored reference's columns, read in place.
using RefColumns = std::tuple<std::string_view, std::optional<std::string_view>, std::string_view, std::string_view,
                              std::optional<std::string_view>, std::optional<std::string_view>,
                              std::optional<std::string_view>, std::optional<std::string_view>,
                              std::optional<std::string_view>, std::optional<std::string_view>,
                              std::optional<std::string_view>, std::int64_t, std::int64_t, std::int64_t, std::int64_t,
                              std::string_view, std::optional<std::string_view>, std::optional<std::string_view>,
                              std::optional<std::string_view>, std::string_view>;
// A stored edge's columns, read in place.
using EdgeColumns = std::tuple<std::string_view, std::string_view, std::string_view, std::optional<std::string_view>,
                               std::string_view, std::string_view, std::string_view, std::int64_t, std::string_view>;

// True when the refs row RowWriter::insert_resolved_ref writes for `ref` would be exactly the stored one.
bool written_as(const RefColumns& stored, const ResolvedRef& ref) {
  const RawRef& r = ref.row;
  const auto& [ref_id, caller_node, caller_file, kind, short_name, full_ref, module_path, import_kind, local_name,
               requested_name, namespace_alias, wildcard, line, byte_start, byte_end, status, target_node, target_file,
               target_symbol, provenance] = stored;
  const std::optional<std::string_view> fresh_full_ref =
      r.full_ref ? std::optional<std::string_view>(r.full_ref.get()) : std::nullopt;
  return ref_id == r.ref_id && caller_node == r.caller_node && caller_file == r.caller_file && kind == r.kind &&
         short_name == r.short_name && full_ref == fresh_full_ref && module_path == r.module_path &&
         import_kind == r.import_kind && local_name == r.local_name && requested_name == r.requested_name &&
         namespace_alias == r.namespace_alias && wildcard == (r.wildcard ? 1 : 0) && line == stored_number(r.line) &&
         byte_start == stored_number(r.byte_start) && byte_end == stored_number(r.byte_end) && status == ref.status &&
         target_node == ref.target_node && target_file == ref.target_file && target_symbol == ref.target_symbol &&
         provenance == kTreeSitterProvenance;
}

// True when `stored` is the positional edge RowWriter::insert_resolved_ref writes for `ref`.
bool written_as(const EdgeColumns& stored, const ResolvedRef& ref) {
  const auto& [ref_id, edge_id, source_node, target_node, target_file, target_symbol, kind, line, provenance] = stored;
  return ref.edge && edge_id == ref.edge->edge_id() && source_node == ref.row.caller_node.value_or("") &&
         target_node == ref.target_node && target_file == ref.target_file.value_or("") &&
         target_symbol == ref.target_symbol.value_or("") && kind == "call" && line == stored_number(ref.row.line) &&
         provenance == kTreeSitterProvenance;
}

// Whether `count` rowids fit strictly between `lo` and `hi`.
bool fits(std::int64_t lo, std::int64_t hi, std::size_t count) {
  return hi > lo && static_cast<std::uint64_t>(hi - lo) - 1 >= count;
}

tl::expected<StoredRowReader, CallgraphStoreError> StoredRowReader::prepare(db::Connection& conn) {
  std::array<std::optional<db::Statement>, 5> st;
  const std::array<std::string_view, 5> sql = {kNodesSql, kRefsSql, kEdgesSql, kNodeBeforeSql, kNodeAfterSql};
  for (std::size_t i = 0; i < sql.size(); ++i) {
    auto prepared = conn.prepare(sql[i]);
    if (!prepared) return tl::unexpected(prepared.error());
    st[i].emplace(std::move(*prepared));
  }
  return StoredRowReader(std::move(*st[0]), std::move(*st[1]), std::move(*st[2]), std::move(*st[3]),
                         std::move(*st[4]));
}

tl::expected<std::optional<std::int64_t>, CallgraphStoreError> StoredRowReader::neighbour(db::Statement& st,
                                                                                          std::int64_t rowid) {
  std::optional<std::int64_t> found;
  const db::Param params[] = {rowid};
  if (auto b = st.bind_all(params); !b) return tl::unexpected(b.error());
  auto row = st.step();
  if (row && *row) {
    auto v = st.int64(0);
    if (!v) row = tl::unexpected(v.error());
    else found = *v;
  }
  auto reset = st.reset();
  if (!row) return tl::unexpected(row.error());
  if (!reset) return tl::unexpected(reset.error());
  return found;
}

tl::expected<NodePlacement, CallgraphStoreError> StoredRowReader::place_nodes(
    std::string_view key, const std::vector<NodeRow>& fresh, const std::function<std::int64_t()>& append) {
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  struct Stored {
    std::int64_t rowid;
    bool same;  // written exactly as the new node with its id
  };
  std::unordered_map<std::string_view, std::size_t> fresh_at;
  fresh_at.reserve(fresh.size());
  for (std::size_t i = 0; i < fresh.size(); ++i) fresh_at.emplace(fresh[i].id, i);
  std::vector<Stored> stored;
  std::vector<std::size_t> stored_of(fresh.size(), kNone);  // each new node's stored row, by id
  auto read = each_row(nodes_, key, [&](db::Statement& st) -> tl::expected<void, CallgraphStoreError> {
    auto rowid = st.row<std::int64_t>();
    if (!rowid) return failed(rowid);
    auto columns = row_of(st, 1, static_cast<NodeColumns*>(nullptr));
    if (!columns) return failed(columns);
    bool same = false;
    if (auto it = fresh_at.find(std::get<0>(*columns)); it != fresh_at.end()) {
      stored_of[it->second] = stored.size();
      same = written_as(*columns, fresh[it->second]);
    }
    stored.push_back({std::get<0>(*rowid), same});
    return {};
  });
  if (!read) return tl::unexpected(read.error());

  NodePlacement out;
  out.placed.assign(fresh.size(), std::nullopt);
  std::vector<bool> kept(stored.size(), false);
  std::vector<std::size_t> pending;  // new nodes since the last row kept
  std::vector<std::int64_t> rowids;
  std::optional<std::int64_t> last;  // the rowid of the last row kept
  std::size_t next = 0;              // stored rows before this one can no longer be kept
  const auto place = [&] {
    for (std::size_t i = 0; i < pending.size(); ++i) out.placed[pending[i]] = rowids[i];
    pending.clear();
    rowids.clear();
  };
  for (std::size_t n = 0; n < fresh.size(); ++n) {
    const std::size_t s = stored_of[n];
    if (s != kNone && s >= next && stored[s].same) {
      const std::int64_t hi = stored[s].rowid;
      bool room = pending.empty();
      if (!room) {
        // Rows of other files may lie between the last row kept and this one.
        auto before = neighbour(node_before_, hi);
        if (!before) return tl::unexpected(before.error());
        const std::int64_t lo =
            *before ? **before : hi - kNodeRowidGap * static_cast<std::int64_t>(pending.size() + 1);
        room = fits(lo, hi, pending.size());
        if (room) spread(lo, hi, pending.size(), rowids);
      }
      if (room) {
        place();
        kept[s] = true;
        next = s + 1;
        last = hi;
        continue;
      }
    }
    pending.push_back(n);
  }
  if (!pending.empty()) {
    std::optional<std::int64_t> after;
    if (last) {
      auto found = neighbour(node_after_, *last);
      if (!found) return tl::unexpected(found.error());
      after = *found;
    }
    if (last && after && fits(*last, *after, pending.size())) {
      spread(*last, *after, pending.size(), rowids);
    } else {
      for (std::size_t i = 0; i < pending.size(); ++i) rowids.push_back(append());
    }
    place();
  }
  for (std::size_t i = 0; i < stored.size(); ++i) {
    if (!kept[i]) out.gone.push_back(stored[i].rowid);
  }
  return out;
}

tl::expected<RefMatch, CallgraphStoreError> StoredRowReader::match_refs(std::string_view caller_key,
                                                                        const std::vector<ResolvedRef>& fresh) {
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  struct Stored {
    std::size_t fresh = kNone;  // the new reference with its id
    bool row_same = false;      // its refs row would be written exactly as stored
    std::size_t edges = 0;      // positional edges stored for it
    bool edge_same = false;     // one of them is the edge the new reference is written with
  };
  std::unordered_map<std::string_view, std::size_t> fresh_at;
  fresh_at.reserve(fresh.size());
  for (std::size_t i = 0; i < fresh.size(); ++i) fresh_at.emplace(fresh[i].row.ref_id, i);
  std::vector<Stored> stored;
  std::vector<std::size_t> stored_of(fresh.size(), kNone);  // each new reference's stored row, by id
  RefMatch out;
  // Stored references without a new one go whatever else is found; their edges only count for
  // the heuristic pass's.
  std::set<std::string, std::less<>> unmatched;
  auto refs = each_row(refs_, caller_key, [&](db::Statement& st) -> tl::expected<void, CallgraphStoreError> {
    auto columns = row_of(st, 0, static_cast<RefColumns*>(nullptr));
    if (!columns) return failed(columns);
    Stored row;
    if (auto it = fresh_at.find(std::get<0>(*columns)); it != fresh_at.end()) {
      row.fresh = it->second;
      row.row_same = written_as(*columns, fresh[it->second]);
      stored_of[it->second] = stored.size();
    } else {
      unmatched.emplace(std::get<0>(*columns));
    }
    stored.push_back(row);
    return {};
  });
  if (!refs) return tl::unexpected(refs.error());
  auto edges = each_row(edges_, caller_key, [&](db::Statement& st) -> tl::expected<void, CallgraphStoreError> {
    auto columns = row_of(st, 0, static_cast<EdgeColumns*>(nullptr));
    if (!columns) return failed(columns);
    const std::string_view ref_id = std::get<0>(*columns);
    const bool heuristic = heuristic_provenance(std::get<8>(*columns));
    if (auto it = fresh_at.find(ref_id); it != fresh_at.end() && stored_of[it->second] != kNone) {
      if (heuristic) {
        out.heuristic_edges = true;
        return {};
      }
      Stored& row = stored[stored_of[it->second]];
      ++row.edges;
      row.edge_same = written_as(*columns, fresh[it->second]);
    } else if (heuristic && unmatched.contains(ref_id)) {
      out.heuristic_edges = true;
    }
    return {};
  });
  if (!edges) return tl::unexpected(edges.error());

  std::vector<bool> kept(stored.size(), false);
  std::size_t next = 0;  // stored rows before this one can no longer be kept
  for (; out.kept < fresh.size(); ++out.kept) {
    const std::size_t s = stored_of[out.kept];
    if (s == kNone || s < next || !stored[s].row_same) break;
    const bool edge_same = fresh[out.kept].edge ? stored[s].edges == 1 && stored[s].edge_same : stored[s].edges == 0;
    if (!edge_same) break;
    kept[s] = true;
    next = s + 1;
  }
  for (std::size_t i = 0; i < stored.size(); ++i) {
    if (!kept[i] && stored[i].fresh != kNone) out.gone.insert(fresh[stored[i].fresh].row.ref_id);
  }
  for (const std::string& id : unmatched) out.gone.insert(id);
  return out;
}

}  // namespace qor::callgraph_store
