// The resolution picture of the whole project read back from the store's rows, for the refresh,
// which extracts only the files it touches. Each entry is what `file_resolution_entry` gives for
// the same file's extraction, so references resolve after a refresh as they do in a cold build.
//
// Only reads, inside the caller's transaction (it sees the caller's uncommitted writes). Import
// targets are found on disk the way the build finds them; no source file is read.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include <tl/expected.hpp>

#include "callgraph_store/error.h"
#include "callgraph_store/resolution_index.h"
#include "db/sqlite.h"

namespace qor::callgraph_store {

// Store key -> entry, one per file with a files row or a node.
using ResolutionIndex = std::unordered_map<std::string, FileResolutionEntry>;

// Reads the entry of one file at a time, for a refresh that resolves the references of a few
// files and needs the entries of only the files those references reach. Statements prepared once;
// import targets found on disk are remembered for the reader's lifetime. Used on the connection it
// was prepared on, while its caller holds it.
class ResolutionEntryReader {
 public:
  static tl::expected<ResolutionEntryReader, CallgraphStoreError> prepare(db::Connection& conn,
                                                                          std::filesystem::path root);
  // None when the store has neither a files row nor a node of the file.
  tl::expected<std::optional<FileResolutionEntry>, CallgraphStoreError> read(const std::string& key);

 private:
  ResolutionEntryReader(std::filesystem::path root, db::Statement files, db::Statement nodes, db::Statement refs)
      : root_(std::move(root)), files_(std::move(files)), nodes_(std::move(nodes)), refs_(std::move(refs)) {}
  std::filesystem::path root_;
  db::Statement files_, nodes_, refs_;
  std::unique_ptr<CandidateCache> candidates_ = std::make_unique<CandidateCache>();
};

// Every file's entry at once.
tl::expected<ResolutionIndex, CallgraphStoreError> load_resolution_index(db::Connection& conn,
                                                                         const std::filesystem::path& root);

// The files `key` depends on (its file_dependencies rows), ascending.
tl::expected<std::set<std::string>, CallgraphStoreError> dependencies_of(db::Connection& conn, std::string_view key);

// The keys a specifier written in the file `caller_key` may name.
std::set<std::string> module_candidates_for(const std::filesystem::path& root, std::string_view caller_key,
                                            std::string_view specifier);

}  // namespace qor::callgraph_store
