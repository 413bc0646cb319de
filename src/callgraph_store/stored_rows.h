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

struct StoredEdge {
  std::string edge_id;
  std::string source_node;
  std::optional<std::string> target_node;
  std::string target_file;
  std::string target_symbol;
  std::string kind;
  std::int64_t line = 0;
  std::string provenance;
};

struct StoredRef {
  std::string ref_id;
  std::optional<std::string> caller_node;
  std::string caller_file;
  std::string kind;
  std::optional<std::string> short_name, full_ref, module_path, import_kind, local_name, requested_name,
      namespace_alias;
  std::int64_t wildcard = 0, line = 0, byte_start = 0, byte_end = 0;
  std::string status;
  std::optional<std::string> target_node, target_file, target_symbol;
  std::string provenance;
  std::vector<StoredEdge> edges;  // every edge made from it but the heuristic pass's
};

// A file's references, and whether the heuristic pass made edges from any of them.
struct StoredRefs {
  std::vector<StoredRef> refs;
  bool heuristic_edges = false;
};

struct StoredNode {
  std::string id, file_path, name, scoped_name, kind;
  std::int64_t start_line = 0, start_col = 0, end_line = 0, end_col = 0, range_ordinal = 0;
  std::optional<std::string> signature;
  std::int64_t exported = 0, is_default_export = 0, is_type_like = 0, is_callgraph_entry_point = 0;
  std::string provenance;
};

// True when writing `node` as RowWriter::insert_file_rows writes it would leave exactly `stored`.
bool written_as(const StoredNode& stored, const NodeRow& node);

// True when writing `ref` (refs row and edge, as RowWriter::insert_resolved_ref writes them) would
// leave exactly `stored` behind: every column and the one positional edge, or none, alike.
bool written_as(const StoredRef& stored, const ResolvedRef& ref);

// How many leading rows of `fresh` (a file's new rows in the order they are to be written) can keep
// a row of `stored` (the file's rows in rowid order): each must be stored with its id, written
// alike, and after the stored row the one before it kept. Rows kept that way, followed by the rest
// appended, read back in `fresh`'s order, as if all had been written anew. `kept[i]` says whether
// stored row i stays; the others are to be deleted.
template <class Stored, class Fresh, class StoredId, class FreshId>
std::size_t leading_rows_kept(const std::vector<Stored>& stored, const std::vector<Fresh>& fresh, StoredId stored_id,
                              FreshId fresh_id, std::vector<bool>& kept) {
  kept.assign(stored.size(), false);
  std::unordered_map<std::string_view, std::size_t> at;
  at.reserve(stored.size());
  for (std::size_t i = 0; i < stored.size(); ++i) at.emplace(stored_id(stored[i]), i);
  std::size_t n = 0;
  std::size_t next = 0;  // stored rows before this one can no longer be kept
  for (; n < fresh.size(); ++n) {
    auto it = at.find(fresh_id(fresh[n]));
    if (it == at.end() || it->second < next || !written_as(stored[it->second], fresh[n])) break;
    kept[it->second] = true;
    next = it->second + 1;
  }
  return n;
}

class StoredRowReader {
 public:
  static tl::expected<StoredRowReader, CallgraphStoreError> prepare(db::Connection& conn);

  // The file's nodes and its references, each in rowid order (the order queries break ties in).
  tl::expected<std::vector<StoredNode>, CallgraphStoreError> nodes(std::string_view key);
  tl::expected<StoredRefs, CallgraphStoreError> refs(std::string_view caller_key);

 private:
  StoredRowReader(db::Statement nodes, db::Statement refs, db::Statement edges)
      : nodes_(std::move(nodes)), refs_(std::move(refs)), edges_(std::move(edges)) {}
  db::Statement nodes_, refs_, edges_;
};

}  // namespace qor::callgraph_store
