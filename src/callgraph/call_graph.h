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
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "callgraph/call_target.h"
#include "callgraph/file_data.h"
#include "support/error.h"

namespace qor::callgraph {

// One call that reaches a symbol, as the reverse index of consumers records it. Its names are
// the graph's own (the caller's canonical path, and the caller's key in that file's calls), shared
// by every consumer from one file and caller: they stay valid until the graph drops or rebuilds
// its reverse index.
struct Consumer {
  const std::filesystem::path* file = nullptr;
  const std::string* symbol = nullptr;
  std::uint32_t line = 0;  // 1-based
  bool via_import = false;
};

// Target file -> target symbol -> the calls that reach it, in the order found: the files in the
// order their paths compare, each file's symbols in byte order. Filled in that order by the
// reverse-index build, then read-only. A handful of large blocks rather than a node per file,
// symbol and list, so that dropping an index of tens of thousands of calls costs next to nothing.
class ReverseIndex {
 public:
  struct Symbol {
    std::string_view name;
    std::span<const Consumer> consumers;
  };
  struct File;
  // Places in the index read as values: the files of the index, or the symbols of one file.
  template <class Item>
  class Iterator {
   public:
    Iterator(const ReverseIndex* index, std::size_t at) : index_(index), at_(at) {}
    Item operator*() const {
      if constexpr (std::is_same_v<Item, Symbol>) {
        return index_->symbol(at_);
      } else {
        return index_->file(at_);
      }
    }
    Iterator& operator++() {
      ++at_;
      return *this;
    }
    bool operator==(const Iterator&) const = default;

   private:
    const ReverseIndex* index_;
    std::size_t at_;
  };
  // One file's symbols in order.
  class Symbols {
   public:
    Symbols(const ReverseIndex* index, std::size_t first, std::size_t last) : index_(index), first_(first), last_(last) {}
    Iterator<Symbol> begin() const { return {index_, first_}; }
    Iterator<Symbol> end() const { return {index_, last_}; }
    std::size_t size() const { return last_ - first_; }

   private:
    const ReverseIndex* index_;
    std::size_t first_;
    std::size_t last_;
  };
  struct File {
    const std::filesystem::path& path;
    Symbols symbols;
  };

  std::size_t size() const { return paths_.size(); }
  bool empty() const { return paths_.empty(); }
  // The files in order.
  Iterator<File> begin() const { return {this, 0}; }
  Iterator<File> end() const { return {this, paths_.size()}; }
  File file(std::size_t at) const;
  Symbol symbol(std::size_t at) const;
  // The calls of `symbol` of `file` (compared as paths compare), empty when none.
  std::span<const Consumer> find(const std::filesystem::path& file, std::string_view symbol) const;

  // Filling, in order: a file after every file whose path compares below it, each symbol of a
  // file after the ones below it. `reserve` with the totals spares the blocks their growth.
  void reserve(std::size_t files, std::size_t symbols, std::size_t consumers, std::size_t name_bytes);
  void add_file(std::filesystem::path path);
  // A symbol of the file added last, then each of its calls.
  void add_symbol(std::string_view name);
  void add_consumer(const Consumer& consumer);

 private:
  struct Slot {
    std::size_t name_at;
    std::size_t name_size;
    std::size_t first;  // consumers_[first, first + count)
    std::size_t count;
  };
  // The file's symbols: slots_[first, last).
  std::pair<std::size_t, std::size_t> slots_of(std::size_t file) const;
  std::vector<std::filesystem::path> paths_;
  std::vector<std::size_t> first_slot_;  // file i's symbols are slots_[first_slot_[i], first_slot_[i + 1])
  std::vector<Slot> slots_;
  std::vector<Consumer> consumers_;
  std::string names_;
};

class CallGraph {
 public:
  // Empties the process-wide resolution caches first, so the new graph never resolves through
  // manifests read for an earlier one.
  explicit CallGraph(std::filesystem::path root);
  // A graph of thousands of files frees its tables side by side on the data-parallel pool: the
  // files' call data (tens of thousands of small blocks, most of them allocated by pool workers)
  // grouped by the thread that built them, each other table whole on a thread of its own.
  ~CallGraph();
  CallGraph(CallGraph&&) noexcept = default;
  CallGraph& operator=(CallGraph&&) = default;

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

  // The cached call data of a file without extracting it: the entry under exactly this path, else
  // under its canonical form, else an entry whose key has that canonical form. A path that cannot
  // be canonicalised is found only as given. The pointer lives as long as `build_file`'s do.
  const FileCallData* cached_file_data(const std::filesystem::path& file) const;

  // The export statements of a cached file as the reverse-index build read them from the same
  // parse as its call data, by canonical path; null when the file has none stored.
  std::shared_ptr<const ExportSurface> cached_export_surface(const std::filesystem::path& canonical) const;

  std::size_t cached_file_count() const { return files_.size(); }

  // The project's source files (the call-graph store's walk, in walk order), walked on the first
  // call and kept until an invalidation.
  const std::vector<std::filesystem::path>& project_files();

  // project_too_large when the project has more than `max_files` source files: the cached file
  // list's length when there is one, else a walk that stops counting at max_files + 1.
  tl::expected<void, error::QorError> check_project_size(std::size_t max_files);

  // Extracts every project source file not cached yet (in parallel, on the process-wide pool) and
  // replaces the reverse index with one built from the call data of all of them. The file system
  // is asked once per build (one probe scope), so the next build sees any edit. Fails with
  // project_too_large, before anything is extracted, when the project has more than `max_files`
  // source files; a count taken by walking stops at max_files + 1.
  tl::expected<void, error::QorError> build_reverse_index(std::size_t max_files);

  // Extracts the listed files not cached yet on the data-parallel pool (each read and parsed
  // once) and stores them in list order, where `build_file` then finds them; a file that fails
  // stays uncached. Writes no log line. Lets a caller that builds every file of a project in turn
  // pay for the parses in parallel.
  void extract_files(const std::vector<std::filesystem::path>& listed);

  // The calls of `symbol` of `file` recorded by the last build, in the order found; empty before
  // any build. `file` is matched as given, the way the build's resolvers spelled it.
  std::span<const Consumer> consumers_of(const std::filesystem::path& file, std::string_view symbol) const;

  // Derived from every file; none until built, dropped by every invalidation.
  std::optional<ReverseIndex>& reverse_index() { return reverse_index_; }
  const std::optional<std::vector<std::filesystem::path>>& project_file_list() const { return project_files_; }
  // A file list made elsewhere, kept as the project's until an invalidation: each file's canonical
  // form is then taken file by file, as nothing tells that the list holds no link. Drops the
  // reverse index, whose consumers may name their files by the old list's paths.
  void set_project_file_list(std::vector<std::filesystem::path> files);

 private:
  struct Entry {
    FileCallData data;
    std::string canonical;  // the key's canonical form when it was stored (the key when none)
    std::shared_ptr<const ExportSurface> surface;  // set by the reverse-index build only
    std::uint32_t owner = 0;  // the thread that built the entry, whose heap holds its blocks
  };
  using FileTable = std::unordered_map<std::string, Entry>;
  using CanonicalTable = std::unordered_map<std::string, std::string>;
  // One file's entry and its filing under its canonical form, ready to be linked into the tables:
  // made on the thread that extracted the file, so that the thread filling the tables allocates
  // nothing per file.
  struct PreparedFile {
    FileTable::node_type entry;
    CanonicalTable::node_type filing;
  };
  static PreparedFile prepare_file(std::string key, std::string canonical, FileCallData data,
                                   std::shared_ptr<const ExportSurface> surface);

  // `cached_file_data` with the file's canonical form already taken (null: it has none).
  const FileCallData* cached_file_data(const std::filesystem::path& file, const std::string* canonical) const;
  // Stores under `key`, replacing an entry of that key, and files the key under `canonical`.
  const FileCallData& store_file(std::string key, std::string canonical, FileCallData data,
                                 std::shared_ptr<const ExportSurface> surface = nullptr);
  const FileCallData& store_file(PreparedFile prepared);
  void forget_file(const std::string& key);
  // Drops the reverse index and the caller names its consumers point to.
  void drop_reverse_index();

  // The steps of build_reverse_index. `find_uncached` fills `canonical` with each listed file's
  // canonical form (the path as listed when it has none; for the list the graph walked itself,
  // the file's place below the canonical root) and returns the indices of the files not cached
  // yet; `extract_uncached` extracts those on the data-parallel pool and stores them in list
  // order, returning how many it stored; `index_consumers` resolves every cached listed file's
  // calls on that pool and fills the index in list order, counting into `edges`; its consumers
  // point to the listed paths that are canonical (`listed` is project_files_) and to `callers` for
  // the others.
  std::vector<std::size_t> find_uncached(const std::vector<std::filesystem::path>& listed,
                                         std::vector<std::string>& canonical) const;
  std::size_t extract_uncached(const std::vector<std::filesystem::path>& listed,
                               const std::vector<std::string>& canonical, const std::vector<std::size_t>& uncached);
  ReverseIndex index_consumers(const std::vector<std::filesystem::path>& listed,
                               const std::vector<std::string>& canonical, std::vector<std::filesystem::path>& callers,
                               std::size_t& edges) const;

  std::filesystem::path root_;
  // Keyed by the path's bytes: lookups need no order, and node-based entries keep the pointers
  // `build_file` hands out valid while other files are added.
  FileTable files_;
  // Canonical form -> a key of `files_` with that form. Kept beside the entries so that looking up
  // a differently spelled path costs one canonicalisation rather than one per cached file.
  CanonicalTable canonical_keys_;
  // How many entries are keyed otherwise than by their canonical form.
  std::size_t respelled_ = 0;
  std::optional<std::vector<std::filesystem::path>> project_files_;
  // Whether project_files_ is this graph's own walk of root_: regular files reached through real
  // directories only, since the walk follows no link.
  bool project_files_walked_ = false;
  std::optional<ReverseIndex> reverse_index_;
  // The caller paths its consumers point to where the listed one is not canonical, by listed
  // file (empty for the others).
  std::vector<std::filesystem::path> consumer_files_;
};

// Empties WorkspacePackageCache, CargoPackageCache and CargoWorkspaceCache, one lock at a time
// (never two held at once); a cache marked failed is left as it is.
void clear_resolution_caches();

}  // namespace qor::callgraph
