/*
 * Reads one file's stored nodes, references and edges back from SQLite and tells whether a newly
 * built row would be stored exactly as an existing one is. Column texts are copied into shared
 * buffers and the row structs hold only offsets and numbers, so rows outlive the statement step
 * they came from. References are loaded first and indexed by id, then the edges of their caller
 * nodes are walked and attached to them. The written_as overloads work on these results, and
 * leading_rows_kept uses them to find the rows that may stay.
 */
#include "callgraph_store/stored_rows.h"

#include <algorithm>
#include <initializer_list>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "callgraph_store/row_writer.h"
#include "callgraph_store/statement_rows.h"

namespace qor::callgraph_store {
namespace {

// Column positions in this list are hard-coded in nodes(), so a column added or moved here must be
// renumbered there. The rowid order matters: leading_rows_kept takes a row's index as its place in
// the write order.
constexpr std::string_view kNodesSql =
    "SELECT id, file_path, name, scoped_name, kind, start_line, start_col, end_line, end_col, range_ordinal, "
    "signature, exported, is_default_export, is_type_like, is_callgraph_entry_point, provenance FROM nodes "
    "WHERE file_path = ?1 ORDER BY rowid";
// refs() reads these columns by position as well, starting from 0.
constexpr std::string_view kRefsSql =
    "SELECT ref_id, caller_node, caller_file, kind, short_name, full_ref, module_path, import_kind, local_name, "
    "requested_name, namespace_alias, wildcard, line, byte_start, byte_end, status, target_node, target_file, "
    "target_symbol, provenance FROM refs WHERE caller_file = ?1 ORDER BY rowid";
// Every edge, positional or heuristic, is made from its reference's caller node: the edges of a
// file's references are found among those of its caller nodes, a few index walks per file rather
// than one per reference.
constexpr std::string_view kEdgesSql =
    "SELECT ref_id, edge_id, source_node, target_node, target_file, target_symbol, kind, line, provenance, rowid "
    "FROM edges WHERE source_node = ?1";

// The heuristic pass's edges go and come back with its own run over the file, whatever happens
// to the references they were made from: they are only noted.
bool heuristic_provenance(std::string_view provenance) {
  // An edge with some other provenance is kept as a StoredEdge and counts against its reference in
  // written_as.
  return provenance == "name_match" || provenance == "type_match";
}

// A column value as the writer stores it.
std::int64_t stored_number(std::uint64_t v) {
  // Values above the signed maximum are capped before the cast: 9223372036854775808 becomes
  // 9223372036854775807 instead of a negative number.
  return static_cast<std::int64_t>(std::min<std::uint64_t>(v, std::numeric_limits<std::int64_t>::max()));
}

// A text column in place, valid until the statement steps; NULL fails unless `nullable`.
tl::expected<std::optional<std::string_view>, CallgraphStoreError> view_cell(const db::Statement& st, int column,
                                                                              bool nullable) {
  if (!nullable) {
    // The result is an optional in this branch too, but one that holds a value on success, which
    // is why callers passing false dereference twice.
    auto v = st.required_text_view(column);
    if (!v) return tl::unexpected(CallgraphStoreError(v.error()));
    return *v;
  }
  auto v = st.text_view(column);
  if (!v) return tl::unexpected(CallgraphStoreError(v.error()));
  return *v;
}

// A text column read into `texts`.
tl::expected<StoredTexts::Cell, CallgraphStoreError> text_cell(const db::Statement& st, int column, bool nullable,
                                                               StoredTexts& texts) {
  auto v = view_cell(st, column, nullable);
  if (!v) return tl::unexpected(v.error());
  // The bytes are copied here because the view dies at the next step, while the returned cell
  // stays usable as long as the buffer does.
  return texts.add(*v);
}

// NULL is an error, so the numeric columns read through here are all required and the caller gets
// a plain integer.
tl::expected<std::int64_t, CallgraphStoreError> number_cell(const db::Statement& st, int column) {
  auto v = st.int64(column);
  if (!v) return tl::unexpected(CallgraphStoreError(v.error()));
  if (!*v) return tl::unexpected(CallgraphStoreError(db::Statement::null_error(column)));
  return **v;
}

// Pairs a column position with the cell that receives it. The pointer refers to the caller's row
// object and is used only during the read_cells call. Columns are required unless marked: {0,
// &n.id} rejects NULL, {10, &n.signature, true} accepts it.
struct TextColumn {
  int column;
  StoredTexts::Cell* cell;
  bool nullable = false;
};
struct NumberColumn {
  int column;
  std::int64_t* number;
};

// Reads the row's `texts` into the buffer and its `numbers`, each from its column.
tl::expected<void, CallgraphStoreError> read_cells(const db::Statement& st, StoredTexts& buffer,
                                                   std::initializer_list<TextColumn> texts,
                                                   std::initializer_list<NumberColumn> numbers) {
  // The first bad column ends the read, leaving the row partly filled and the earlier texts in the
  // buffer. Callers therefore return the error before appending the row.
  for (const TextColumn& t : texts) {
    auto c = text_cell(st, t.column, t.nullable, buffer);
    if (!c) return tl::unexpected(c.error());
    *t.cell = *c;
  }
  for (const NumberColumn& n : numbers) {
    auto v = number_cell(st, n.column);
    if (!v) return tl::unexpected(v.error());
    *n.number = *v;
  }
  return {};
}

bool same(std::string_view stored, std::string_view fresh) { return stored == fresh; }
// NULL equals only an absent value: a stored empty text and a fresh nullopt count as different.
bool same(std::optional<std::string_view> stored, std::optional<std::string_view> fresh) { return stored == fresh; }
bool same(std::optional<std::string_view> stored, const std::optional<std::string>& fresh) {
  return same(stored, fresh ? std::optional<std::string_view>(*fresh) : std::nullopt);
}

}  // namespace

// Cells hold offsets rather than pointers because appending may reallocate the buffer; views taken
// earlier do not survive that, cells do.
StoredTexts::Cell StoredTexts::add(std::optional<std::string_view> text) {
  // An absent cell also has size 0, so only `present` separates NULL from an empty text, and
  // optional() must be used where that matters.
  if (!text) return {};
  // The offset is taken before the append: with 5 bytes held, adding "abc" gives at 5, size 3, and
  // leaves 8 bytes.
  Cell c{static_cast<std::uint32_t>(bytes_.size()), static_cast<std::uint32_t>(text->size()), true};
  bytes_.append(*text);
  return c;
}

// Requires i to be a valid index into stored.nodes. One differing column is enough for false, at
// which leading_rows_kept stops keeping rows.
bool written_as(const StoredNodes& stored, std::size_t i, const NodeRow& n) {
  const StoredNode& s = stored.nodes[i];
  const StoredTexts& t = stored.texts;
  // Flags are compared as the integers 0 and 1, and provenance against the fixed tree-sitter
  // value, since the fresh row supplies none to compare here.
  return same(t.view(s.id), n.id) && same(t.view(s.file_path), n.file_path) && same(t.view(s.name), n.name) &&
         same(t.view(s.scoped_name), n.scoped_name) && same(t.view(s.kind), n.kind) && s.start_line == n.start_line &&
         s.start_col == n.start_col && s.end_line == n.end_line && s.end_col == n.end_col &&
         s.range_ordinal == n.range_ordinal && same(t.optional(s.signature), n.signature) &&
         s.exported == (n.exported ? 1 : 0) && s.is_default_export == (n.is_default_export ? 1 : 0) &&
         s.is_type_like == (n.is_type_like ? 1 : 0) &&
         s.is_callgraph_entry_point == (n.is_callgraph_entry_point ? 1 : 0) &&
         same(t.view(s.provenance), kTreeSitterProvenance);
}

bool written_as(const StoredRefs& stored, std::size_t i, const ResolvedRef& ref) {
  const StoredRef& s = stored.refs[i];
  const StoredTexts& t = stored.texts;
  const RawRef& r = ref.row;
  // An unset full_ref becomes nullopt so that it matches a NULL column and not an empty text.
  const auto full_ref = r.full_ref ? std::optional<std::string_view>(r.full_ref.get()) : std::nullopt;
  const bool row_same =
      same(t.view(s.ref_id), r.ref_id) && same(t.optional(s.caller_node), r.caller_node) &&
      same(t.view(s.caller_file), r.caller_file) && same(t.view(s.kind), r.kind) &&
      same(t.optional(s.short_name), r.short_name) && same(t.optional(s.full_ref), full_ref) &&
      same(t.optional(s.module_path), r.module_path) && same(t.optional(s.import_kind), r.import_kind) &&
      same(t.optional(s.local_name), r.local_name) && same(t.optional(s.requested_name), r.requested_name) &&
      same(t.optional(s.namespace_alias), r.namespace_alias) && s.wildcard == (r.wildcard ? 1 : 0) &&
      s.line == stored_number(r.line) && s.byte_start == stored_number(r.byte_start) &&
      s.byte_end == stored_number(r.byte_end) && same(t.view(s.status), ref.status) &&
      same(t.optional(s.target_node), ref.target_node) && same(t.optional(s.target_file), ref.target_file) &&
      same(t.optional(s.target_symbol), ref.target_symbol) && same(t.view(s.provenance), kTreeSitterProvenance);
  if (!row_same) return false;
  // A fresh reference without an edge must not keep a row that still has one. Heuristic edges are
  // not in edge_count, so they do not affect this test.
  if (!ref.edge) return s.edge_count == 0;
  if (s.edge_count != 1) return false;
  // first_edge is meaningful only once edge_count is known to be nonzero; its default of 0 would
  // otherwise point at another reference's edge.
  const StoredEdge& se = stored.edges[s.first_edge];
  const StoredTexts& et = stored.edge_texts;
  // Source node, target file and target symbol are read as required edge columns, so an absent
  // fresh value is compared as an empty text. The target node may be NULL and keeps the
  // distinction.
  return same(et.view(se.edge_id), ref.edge->edge_id()) && same(et.view(se.source_node), r.caller_node.value_or("")) &&
         same(et.optional(se.target_node), ref.target_node) &&
         same(et.view(se.target_file), ref.target_file.value_or("")) &&
         same(et.view(se.target_symbol), ref.target_symbol.value_or("")) && same(et.view(se.kind), "call") &&
         se.line == stored_number(r.line) && same(et.view(se.provenance), kTreeSitterProvenance);
}

// The constructor is private, so a reader exists only with all three statements prepared; the
// first failure is returned instead.
tl::expected<StoredRowReader, CallgraphStoreError> StoredRowReader::prepare(db::Connection& conn) {
  auto nodes = conn.prepare(kNodesSql);
  if (!nodes) return tl::unexpected(nodes.error());
  auto refs = conn.prepare(kRefsSql);
  if (!refs) return tl::unexpected(refs.error());
  auto edges = conn.prepare(kEdgesSql);
  if (!edges) return tl::unexpected(edges.error());
  return StoredRowReader(std::move(*nodes), std::move(*refs), std::move(*edges));
}

tl::expected<StoredNodes, CallgraphStoreError> StoredRowReader::nodes(std::string_view key) {
  StoredNodes out;
  auto read = each_row(nodes_, key, [&](db::Statement& st) -> tl::expected<void, CallgraphStoreError> {
    StoredNode n;
    // Signature is the only column here that may be NULL; a NULL in another one fails the whole
    // read.
    auto cells = read_cells(st, out.texts,
                            {{0, &n.id}, {1, &n.file_path}, {2, &n.name}, {3, &n.scoped_name}, {4, &n.kind},
                             {10, &n.signature, true}, {15, &n.provenance}},
                            {{5, &n.start_line}, {6, &n.start_col}, {7, &n.end_line}, {8, &n.end_col},
                             {9, &n.range_ordinal}, {11, &n.exported}, {12, &n.is_default_export},
                             {13, &n.is_type_like}, {14, &n.is_callgraph_entry_point}});
    if (!cells) return cells;
    out.nodes.push_back(n);
    return {};
  });
  if (!read) return tl::unexpected(read.error());
  return out;
}

// Works in two passes, since an edge can be matched to its reference only when all the references
// have been read.
tl::expected<StoredRefs, CallgraphStoreError> StoredRowReader::refs(std::string_view caller_key) {
  StoredRefs out;
  auto refs = each_row(refs_, caller_key, [&](db::Statement& st) -> tl::expected<void, CallgraphStoreError> {
    StoredRef s;
    auto cells = read_cells(st, out.texts,
                            {{0, &s.ref_id}, {1, &s.caller_node, true}, {2, &s.caller_file}, {3, &s.kind},
                             {4, &s.short_name, true}, {5, &s.full_ref, true}, {6, &s.module_path, true},
                             {7, &s.import_kind, true}, {8, &s.local_name, true}, {9, &s.requested_name, true},
                             {10, &s.namespace_alias, true}, {15, &s.status}, {16, &s.target_node, true},
                             {17, &s.target_file, true}, {18, &s.target_symbol, true}, {19, &s.provenance}},
                            {{11, &s.wildcard}, {12, &s.line}, {13, &s.byte_start}, {14, &s.byte_end}});
    if (!cells) return cells;
    out.refs.push_back(s);
    return {};
  });
  if (!refs) return tl::unexpected(refs.error());
  // The keys are views into out.texts, so nothing may be added to that buffer from here on. If an
  // id occurred twice, emplace would keep the first index.
  std::unordered_map<std::string_view, std::size_t> by_id;
  by_id.reserve(out.refs.size());
  for (std::size_t i = 0; i < out.refs.size(); ++i) by_id.emplace(out.id(i), i);
  // An edge goes into `edges` in the order met; each reference's are then gathered after it.
  std::vector<std::pair<std::size_t, StoredEdge>> found;
  // Edges of the node from references of other files, if any, are not this file's.
  const auto take_edge = [&](db::Statement& st) -> tl::expected<void, CallgraphStoreError> {
    auto ref_id = view_cell(st, 0, false);
    if (!ref_id) return tl::unexpected(ref_id.error());
    auto at = by_id.find(**ref_id);
    if (at == by_id.end()) return {};
    // Provenance is read before the other columns so that a heuristic edge costs only its rowid
    // and copies no text.
    auto provenance = view_cell(st, 8, false);
    if (!provenance) return tl::unexpected(provenance.error());
    if (heuristic_provenance(**provenance)) {
      auto rowid = number_cell(st, 9);
      if (!rowid) return tl::unexpected(rowid.error());
      out.heuristic_edges.push_back(*rowid);
      return {};
    }
    StoredEdge e;
    auto cells = read_cells(st, out.edge_texts,
                            {{1, &e.edge_id}, {2, &e.source_node}, {3, &e.target_node, true}, {4, &e.target_file},
                             {5, &e.target_symbol}, {6, &e.kind}},
                            {{7, &e.line}});
    if (!cells) return cells;
    // Column 8 is left out of the list above because its view is already at hand; it is copied
    // while the row is still current.
    e.provenance = out.edge_texts.add(**provenance);
    found.emplace_back(at->second, e);
    return {};
  };
  std::unordered_set<std::string_view> callers;
  for (std::size_t i = 0; i < out.refs.size(); ++i) {
    const auto node = out.texts.optional(out.refs[i].caller_node);
    // Many references can share a caller. Walking a node twice would count its edges twice, making
    // edge_count 2 and written_as false, and would repeat heuristic rowids. References without a
    // caller node start no walk.
    if (node && callers.insert(*node).second) {
      if (auto edges = each_row(edges_, *node, take_edge); !edges) return tl::unexpected(edges.error());
    }
  }
  // Sorting by reference index puts each reference's edges side by side, which first_edge and
  // edge_count depend on; stability keeps them in the order met.
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  out.edges.reserve(found.size());
  for (auto& [ref, edge] : found) {
    StoredRef& r = out.refs[ref];
    // Only a reference's first edge sets the start. With sorted indexes 0, 2, 2, reference 0 gets
    // first_edge 0 and count 1, reference 2 gets first_edge 1 and count 2, and reference 1 keeps
    // count 0.
    if (r.edge_count++ == 0) r.first_edge = static_cast<std::uint32_t>(out.edges.size());
    out.edges.push_back(edge);
  }
  return out;
}

}  // namespace qor::callgraph_store
