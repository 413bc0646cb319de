// Writing one file's rows and its resolved references into the store: the files row, node rows,
// dependency rows, dispatch hints and the "fresh" analysis state of an extracted file; the refs
// row and positional edge of each resolved reference. The cold build writes a whole project with
// one RowWriter; the refresh writes the files it re-extracted the same way.
//
// Each operation runs inside the caller's transaction when it has one and stops at the first
// failing statement; rows already written stay in the transaction for the caller to roll back.
// A RowWriter is used on the connection it was prepared on, while its caller holds the store's
// mutex.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "callgraph_store/error.h"
#include "callgraph_store/resolve.h"
#include "callgraph_store/rows.h"
#include "callgraph_store/stale.h"
#include "db/sqlite.h"
#include "parser/file_stamp.h"

namespace qor::callgraph_store {

// Rows' provenance: written from syntax trees and the in-memory resolver.
inline constexpr std::string_view kTreeSitterProvenance = "treesitter+resolver";

// Nanoseconds since the epoch as files.mtime_ns: 0 before the epoch, the largest signed 64-bit
// value when it does not fit.
std::int64_t mtime_ns(const parser::Mtime& mtime);

// Every statement prepared once and re-bound for each row.
class RowWriter {
 public:
  static tl::expected<RowWriter, CallgraphStoreError> prepare(db::Connection& conn);

  // The files row, node rows, dependency rows, dispatch hints and a "fresh" backend_file_state
  // row of one extracted file. `dependencies` is `dependency_keys(rows.raw_refs)`, taken before the
  // references were moved out for resolution.
  tl::expected<void, CallgraphStoreError> insert_file_rows(std::string_view root, const FileRows& rows,
                                                           const KeySet& dependencies);
  // The refs row and, when the reference has one, its edge.
  tl::expected<void, CallgraphStoreError> insert_resolved_ref(const ResolvedRef& ref);
  BackendStateWriter& backend_state() { return backend_state_; }

 private:
  RowWriter(db::Statement files, db::Statement nodes, db::Statement deps, db::Statement hints, db::Statement refs,
            db::Statement edges, BackendStateWriter backend_state);

  db::Statement files_, nodes_, deps_, hints_, refs_, edges_;
  BackendStateWriter backend_state_;
};

// The union of the references' dependency files: the file's file_dependencies rows.
KeySet dependency_keys(const std::vector<RawRef>& refs);

// One-off forms that prepare their statements for a single call.
tl::expected<void, CallgraphStoreError> insert_file_rows(db::Connection& conn, std::string_view root,
                                                         const FileRows& rows);
tl::expected<void, CallgraphStoreError> insert_resolved_ref(db::Connection& conn, const ResolvedRef& ref);

}  // namespace qor::callgraph_store
