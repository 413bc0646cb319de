// The nodes and references of one file as the store holds them, in the order they were written
// (references with their positional edges): what a refresh compares a file's new rows with, so
// that the rows that come out the same are left where they are instead of being deleted and
// written again into the random-key indexes of a large store.
//
// Used on the connection it was prepared on, inside the caller's transaction, while its caller
// holds the store's mutex.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <tl/expected.hpp>

#include "callgraph_store/error.h"
#include "callgraph_store/resolve.h"
#include "db/sqlite.h"

namespace qor::callgraph_store {

// The text columns of a file's stored rows, kept in one buffer: a row is then a few numbers,
// read without an allocation per column.
class StoredTexts {
 public:
  // A column's place in the buffer; absent for NULL.
  struct Cell {
    std::uint32_t at = 0, size = 0;
    bool present = false;
  };
  Cell add(std::optional<std::string_view> text);
  std::string_view view(Cell c) const { return std::string_view(bytes_).substr(c.at, c.size); }
  std::optional<std::string_view> optional(Cell c) const {
    return c.present ? std::optional<std::string_view>(view(c)) : std::nullopt;
  }

 private:
  std::string bytes_;
};

struct StoredEdge {
  StoredTexts::Cell edge_id, source_node, target_node, target_file, target_symbol, kind, provenance;
  std::int64_t line = 0;
};

struct StoredRef {
  StoredTexts::Cell ref_id, caller_node, caller_file, kind, short_name, full_ref, module_path, import_kind,
      local_name, requested_name, namespace_alias, status, target_node, target_file, target_symbol, provenance;
  std::int64_t wildcard = 0, line = 0, byte_start = 0, byte_end = 0;
  // Every edge made from it but the heuristic pass's: `edge_count` of them, the first at `first_edge`
  // of its file's edges.
  std::uint32_t first_edge = 0, edge_count = 0;
};

// A file's references, and the edges the heuristic pass made from them.
struct StoredRefs {
  StoredTexts texts;       // the references' columns
  StoredTexts edge_texts;  // the edges' (their own buffer: views of the references' stay valid while edges are read)
  std::vector<StoredRef> refs;
  std::vector<StoredEdge> edges;
  // The heuristic pass's edges of these references, by rowid. The pass makes each from its
  // reference's caller node, so the walk over those nodes meets all of them.
  std::vector<std::int64_t> heuristic_edges;
  std::string_view id(std::size_t i) const { return texts.view(refs[i].ref_id); }
};

struct StoredNode {
  StoredTexts::Cell id, file_path, name, scoped_name, kind, signature, provenance;
  std::int64_t start_line = 0, start_col = 0, end_line = 0, end_col = 0, range_ordinal = 0;
  std::int64_t exported = 0, is_default_export = 0, is_type_like = 0, is_callgraph_entry_point = 0;
};

struct StoredNodes {
  StoredTexts texts;
  std::vector<StoredNode> nodes;
  std::string_view id(std::size_t i) const { return texts.view(nodes[i].id); }
};

// True when writing `node` as RowWriter::insert_file_rows writes it would leave exactly stored node `i`.
bool written_as(const StoredNodes& stored, std::size_t i, const NodeRow& node);

// True when writing `ref` (refs row and edge, as RowWriter::insert_resolved_ref writes them) would
// leave exactly stored reference `i` behind: every column and the one positional edge, or none, alike.
bool written_as(const StoredRefs& stored, std::size_t i, const ResolvedRef& ref);

// How many leading rows of `fresh` (a file's new rows in the order they are to be written) can keep
// a row of `stored` (the file's rows in rowid order): each must be stored with its id, written
// alike, and after the stored row the one before it kept. Rows kept that way, followed by the rest
// appended, read back in `fresh`'s order, as if all had been written anew. `kept[i]` says whether
// stored row i stays; the others are to be deleted.
template <class Stored, class Fresh, class FreshId>
std::size_t leading_rows_kept(const Stored& stored, std::size_t stored_count, const std::vector<Fresh>& fresh,
                              FreshId fresh_id, std::vector<bool>& kept) {
  kept.assign(stored_count, false);
  std::unordered_map<std::string_view, std::size_t> at;
  at.reserve(stored_count);
  for (std::size_t i = 0; i < stored_count; ++i) at.emplace(stored.id(i), i);
  std::size_t n = 0;
  std::size_t next = 0;  // stored rows before this one can no longer be kept
  for (; n < fresh.size(); ++n) {
    auto it = at.find(fresh_id(fresh[n]));
    if (it == at.end() || it->second < next || !written_as(stored, it->second, fresh[n])) break;
    kept[it->second] = true;
    next = it->second + 1;
  }
  return n;
}

class StoredRowReader {
 public:
  static tl::expected<StoredRowReader, CallgraphStoreError> prepare(db::Connection& conn);

  // The file's nodes and its references, each in rowid order (the order queries break ties in).
  tl::expected<StoredNodes, CallgraphStoreError> nodes(std::string_view key);
  tl::expected<StoredRefs, CallgraphStoreError> refs(std::string_view caller_key);

 private:
  StoredRowReader(db::Statement nodes, db::Statement refs, db::Statement edges)
      : nodes_(std::move(nodes)), refs_(std::move(refs)), edges_(std::move(edges)) {}
  db::Statement nodes_, refs_, edges_;
};

}  // namespace qor::callgraph_store
