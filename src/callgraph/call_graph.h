// CallGraph: the in-memory call graph of one project root. It extracts each file's call data
// (`build_file_data`) at most once and keeps it until the file is invalidated or the graph is
// replaced, and resolves calls to the files that define them (callgraph/call_target.h).
//
// One thread at a time: the context's graph belongs to the main thread, a dead-code snapshot's
// graph to its own worker. Nothing in it locks. The process-wide module-resolution caches it
// relies on are shared by every graph; making a graph and invalidating a file empty them.
//
// Not done here: noticing file changes (the file watcher's drain calls `invalidate_file`), and
// any size limit: entries leave only through invalidation or with the graph.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <tl/expected.hpp>

#include "callgraph/call_target.h"
#include "callgraph/file_data.h"
#include "support/error.h"

namespace qor::callgraph {

// One call that reaches a symbol, as the reverse index of consumers records it.
struct Consumer {
  std::shared_ptr<const std::filesystem::path> file;  // shared by every consumer from one file
  std::shared_ptr<const std::string> symbol;          // the caller's key in that file's calls
  std::uint32_t line = 0;                             // 1-based
  bool via_import = false;
};

// Target file -> target symbol -> the calls that reach it, in the order found.
using ReverseIndex = std::map<std::filesystem::path, std::map<std::string, std::vector<Consumer>>>;

class CallGraph {
 public:
  // Empties the process-wide resolution caches first, so the new graph never resolves through
  // manifests read for an earlier one.
  explicit CallGraph(std::filesystem::path root);

  const std::filesystem::path& root() const { return root_; }

  // An absolute path as it is, a relative one joined to the root; then canonical when that
  // succeeds. One file-system call; never fails.
  std::filesystem::path normalize_path(const std::filesystem::path& path) const;

  // The file's call data, extracted on the first call and cached under its normalised path, so a
  // relative path, the absolute path and a link to the file share one entry. An edit is seen
  // only after `invalidate_file`. A failed extraction stores nothing and returns its error. The
  // pointer stays valid until the entry is invalidated or the graph dropped.
  tl::expected<const FileCallData*, error::QorError> build_file(const std::filesystem::path& path);

  // The file and symbol that define a call's callee (callgraph/call_target.h), trying in order:
  // a Rust qualified path, Rust `use` declarations (Rust callers only), a namespace member, a
  // named or default import, an aliased import, any imported module that exports the name.
  // `imports` are the caller's own; files reached are built and cached in this graph.
  CallTarget resolve_call_target(const std::filesystem::path& caller_file, std::string_view full_ref,
                                 std::string_view short_name, const std::vector<imports::ImportStatement>& imports);

  // Forgets the file (as given and as normalised), the reverse index and the project file list,
  // and empties the resolution caches: whatever changed may alter how any other file resolves.
  void invalidate_file(const std::filesystem::path& path);

  std::size_t cached_file_count() const { return files_.size(); }

  // Derived from every file; none until built, dropped by every invalidation.
  std::optional<ReverseIndex>& reverse_index() { return reverse_index_; }
  std::optional<std::vector<std::filesystem::path>>& project_file_list() { return project_files_; }

 private:
  std::filesystem::path root_;
  // Keyed by the path's bytes: lookups need no order, and node-based entries keep the pointers
  // `build_file` hands out valid while other files are added.
  std::unordered_map<std::string, FileCallData> files_;
  std::optional<std::vector<std::filesystem::path>> project_files_;
  std::optional<ReverseIndex> reverse_index_;
};

// Empties WorkspacePackageCache, CargoPackageCache and CargoWorkspaceCache, one lock at a time
// (never two held at once); a cache marked failed is left as it is.
void clear_resolution_caches();

}  // namespace qor::callgraph
