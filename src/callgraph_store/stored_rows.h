// The nodes and references of one file as the store holds them, in the order they were written
// (references with their positional edges), compared in place with what a refresh is about to
// write, so that the rows that come out the same are left where they are instead of being deleted
// and written again into the random-key indexes of a large store.
//
// Used on the connection it was prepared on, inside the caller's transaction, while its caller
// holds the store's mutex.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "callgraph_store/error.h"
#include "callgraph_store/resolve.h"
#include "db/sqlite.h"

namespace qor::callgraph_store {

// A file's stored references matched with its new ones (resolved, in the order they are to be
// written). The leading new references written exactly as stored ones (row and positional edge,
// each after the stored row the one before it kept) keep those rows; the rest are appended after
// them, so the file's references read back in the new order, as if all had been written anew.
struct RefMatch {
  std::size_t kept = 0;        // leading new references whose stored rows stay
  std::set<std::string> gone;  // the stored references to delete, with their edges
  bool heuristic_edges = false;  // the heuristic pass had made edges from some stored reference
};

// Where a file's new nodes go among its stored ones. A stored node written exactly as a new one
// keeps its row when the new nodes before it, since the last row kept, fit between the two in
// rowid; the others are written there, so the file's nodes read back in the new order all the
// same. What does not fit, and every new node after the last row kept, goes after it.
struct NodePlacement {
  // One per new node: the rowid it is written at; none when its stored row stays.
  std::vector<std::optional<std::int64_t>> placed;
  std::vector<std::int64_t> gone;  // the rowids of the stored nodes to delete
};

class StoredRowReader {
 public:
  static tl::expected<StoredRowReader, CallgraphStoreError> prepare(db::Connection& conn);

  // The file's stored nodes, read in rowid order (the order queries break ties in), matched with
  // `fresh`, the file's new nodes in the order they are to read back. `append` hands out the rowid
  // of a node written at the end of the table.
  tl::expected<NodePlacement, CallgraphStoreError> place_nodes(std::string_view key, const std::vector<NodeRow>& fresh,
                                                               const std::function<std::int64_t()>& append);
  // The file's stored references, read in rowid order, matched with `fresh`.
  tl::expected<RefMatch, CallgraphStoreError> match_refs(std::string_view caller_key,
                                                         const std::vector<ResolvedRef>& fresh);

 private:
  StoredRowReader(db::Statement nodes, db::Statement refs, db::Statement edges, db::Statement node_before,
                  db::Statement node_after)
      : nodes_(std::move(nodes)),
        refs_(std::move(refs)),
        edges_(std::move(edges)),
        node_before_(std::move(node_before)),
        node_after_(std::move(node_after)) {}
  // The rowid of the nearest node before or after `rowid`, of any file; none at the table's end.
  tl::expected<std::optional<std::int64_t>, CallgraphStoreError> neighbour(db::Statement& st, std::int64_t rowid);

  db::Statement nodes_, refs_, edges_, node_before_, node_after_;
};

}  // namespace qor::callgraph_store
