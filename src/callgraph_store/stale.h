// Per-file analysis state (backend_file_state) and stale marking. After a refresh of the store
// failed for some files, `mark_files_stale` records that their rows may no longer match their
// content: one "stale" row per file, keyed by its current content hash. Marking never touches
// files, nodes, refs, edges or meta, so a ready store stays ready; the refresh that next extracts a
// file writes a "fresh" row for the content it read.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "callgraph_store/error.h"
#include "callgraph_store/store.h"
#include "db/sqlite.h"
#include "parser/file_stamp.h"

namespace qor::callgraph_store {

// One INSERT OR REPLACE of a backend_file_state row: backend "treesitter", the root's text, the
// key, the hash as hex (64 "0" digits when absent), `status` ("fresh" or "stale") and the current
// time in whole seconds.
tl::expected<void, CallgraphStoreError> upsert_backend_file_state(db::Connection& conn, std::string_view root,
                                                                  std::string_view key,
                                                                  const std::optional<parser::ContentHash>& hash,
                                                                  std::string_view status);

// The same upsert prepared once, for callers that write many rows in one transaction (the cold
// build, stale marking). Used on the connection it was prepared on, while its caller holds it.
class BackendStateWriter {
 public:
  static tl::expected<BackendStateWriter, CallgraphStoreError> prepare(db::Connection& conn);
  tl::expected<void, CallgraphStoreError> write(std::string_view root, std::string_view key,
                                                const std::optional<parser::ContentHash>& hash,
                                                std::string_view status);

 private:
  explicit BackendStateWriter(db::Statement st) : st_(std::move(st)) {}
  db::Statement st_;
};

// Marks each listed path (absolute, or relative to the store's root) "stale" under its current
// content hash, all in one transaction under the store's mutex: every file is marked or none. A
// file that cannot be read (deleted, say) is marked with the all-zero hash. Returns the marked
// store keys, sorted byte-wise, without repeats.
tl::expected<std::vector<std::string>, CallgraphStoreError> mark_files_stale(
    CallgraphStore& store, std::span<const std::filesystem::path> paths);

}  // namespace qor::callgraph_store
