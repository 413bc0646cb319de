// What reference resolution knows about every extracted file, in memory: per file, its nodes by
// name, its exports, export aliases, re-exports and the files its import specifiers name
// (FileResolutionIndex); for one build or refresh, all of them together with the extracted rows
// and the project's crate map (ResolutionContext).
//
// Nothing here queries the database. Building an index touches the file system only to find
// which import candidate exists; the crate map walks the project once, when first asked for.
//
// Threading: an index is built on one thread and read-only afterwards. A context is changed by the
// thread that runs the build or refresh; while nothing changes it, any number of threads may
// resolve against it at once, each with its own ResolverScratch (indexes loaded on demand and the
// crate map are computed once, the other threads waiting for that result).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "callgraph/resolution_cache.h"
#include "callgraph_store/rows.h"
#include "parser/languages.h"

namespace qor::callgraph_store {

// One re-export statement of a file.
struct ReexportEntry {
  std::optional<std::string> target;        // store key of the re-exported file
  std::map<std::string, std::string> names;  // exported name -> name in the source module
  bool wildcard = false;

  friend bool operator==(const ReexportEntry&, const ReexportEntry&) = default;
};

// What resolution asks of one file. The refresh derives the same entries from stored rows, so the
// maps keep the meaning they have here (export aliases: exported name -> local name).
struct FileResolutionIndex {
  std::vector<ReexportEntry> reexports;  // in the order of the file's reference rows
  std::optional<std::string> default_export;
  // Looked up by views: every reference's name is asked of several files.
  std::unordered_set<std::string, callgraph::TextHash, std::equal_to<>> exported_names;
  // export { local as exported }: exported -> local, the later statement winning.
  std::unordered_map<std::string, std::string, callgraph::TextHash, std::equal_to<>> export_aliases;
  // Node ids, viewed in `node_id_text`: an id is tens of bytes, and a copy of it per entry of each
  // map was most of an index's memory. Set through `set_node_ids`.
  std::unordered_map<std::string, std::string_view> ids_by_scoped_name;  // the later node wins
  std::unordered_map<std::string, std::string_view> ids_by_name;         // the first node wins
  // Every node id of the file, one after the other, in one block that copies of the index share.
  std::shared_ptr<const std::string> node_id_text;
  // Import and re-export specifier -> the file it names, none when no candidate exists.
  std::unordered_map<std::string, std::optional<std::string>> import_targets;
  parser::LangId lang = parser::LangId::TypeScript;
};
// The name the incremental refresh knows the same record by.
using FileResolutionEntry = FileResolutionIndex;

// Crate name -> store key of that crate's "src" directory.
using CrateMap = std::unordered_map<std::string, std::string>;

// Where a name a file exports is defined.
struct ExportTarget {
  std::string file;  // store key
  std::string name;

  friend bool operator==(const ExportTarget&, const ExportTarget&) = default;
};

// Where an exported name is defined, as views into the context's indexes: what the export caches
// keep, so that an answer costs no allocation to keep, to copy out or to free.
struct ExportTargetRef {
  const std::string* file = nullptr;  // what the caches keep: a re-export's target, in the index naming it
  std::string_view name;
  const FileResolutionIndex* index = nullptr;  // the index of `file`, where the target's node is found
};

// Answers of export lookups, remembered across the references of one build or refresh: the
// context does not change while references are resolved, so an answer once found holds for every
// later reference. A key is a file (its index, one per file of the context) and a name: what was
// found is kept per depth, what was not by the smallest depth at which nothing was (less depth left
// finds nothing either). The answers point into the indexes of the context they were found in;
// whoever changes an index clears what points into it. Use from one thread.
class ExportAnswers {
 public:
  using File = const FileResolutionIndex*;  // names the file: one index per file of a context

  // `first_room`: the answers made room for before the first one.
  explicit ExportAnswers(std::size_t first_room = 4096) : first_room_(first_room) {}

  // The names are hashed once per lookup, however many files and tables it asks.
  using Name = callgraph::HashedText;

  // What is known of `name` exported by `file` at `depth`: where it is defined, that it is
  // nowhere (an empty answer), or nothing yet.
  std::optional<std::optional<ExportTargetRef>> known(File file, const Name& name, int depth) const;
  void add_found(File file, const Name& name, int depth, ExportTargetRef target);
  // Keeps the smallest depth given for the key.
  void add_missing(File file, const Name& name, int depth);
  std::size_t size() const { return found_.size() + missing_from_.size(); }
  void clear();
  // Room for `answers` answers, made now.
  void reserve(std::size_t answers);

  static std::size_t hash(File file, const Name& name) {
    return name.hash ^ (std::hash<File>{}(file) * 0x9e3779b97f4a7c15ULL);
  }

 private:
  struct KeyView {
    File file;
    const Name& name;
    int depth;
  };
  struct Key {
    File file;
    std::string name;  // short names stay inside the key: an answer costs one node
    int depth;
  };
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(const Key& k) const { return hash(k.file, Name(k.name)) + static_cast<std::size_t>(k.depth); }
    std::size_t operator()(const KeyView& k) const { return hash(k.file, k.name) + static_cast<std::size_t>(k.depth); }
  };
  struct KeyEq {
    using is_transparent = void;
    static std::string_view text(const Key& k) { return k.name; }
    static std::string_view text(const KeyView& k) { return k.name.text; }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      return a.file == b.file && a.depth == b.depth && text(a) == text(b);
    }
  };
  // Room made before the first answer: a table grown step by step from empty allocates a bucket
  // array per step, and each such large block makes the allocator sweep every small block freed
  // since (of which resolution frees many).
  std::size_t first_room_;
  void make_room();

  std::unordered_map<Key, ExportTargetRef, KeyHash, KeyEq> found_;
  // The depth is always 0 in these keys.
  std::unordered_map<Key, int, KeyHash, KeyEq> missing_from_;
};

// Threads resolving at once share one SharedExportCache (an answer found by one serves all) and
// keep in their own ExportCache what they saw, and what no longer fits into the shared one.
class SharedExportCache {
 public:
  using File = ExportAnswers::File;
  // Room for about `answers` answers in all, made here, on the thread that starts the run: a
  // table that grows while the threads resolve allocates its larger bucket array then, and each
  // such block makes the allocator sweep the small blocks that resolving threads free by the
  // hundred thousand.
  explicit SharedExportCache(std::size_t answers = 0);
  using Name = ExportAnswers::Name;
  // As ExportAnswers::known, under one lock.
  std::optional<std::optional<ExportTargetRef>> known(File file, const Name& name, int depth);
  // False when the cache is full: the caller keeps the answer itself.
  bool add_found(File file, const Name& name, int depth, ExportTargetRef target);
  bool add_missing(File file, const Name& name, int depth);
  // Forgets the answers of every `parts`-th shard from `part` on: threads that are done with the
  // cache free it together rather than the last owner alone.
  void clear_part(std::size_t part, std::size_t parts);

 private:
  struct Shard {
    std::mutex mutex;
    ExportAnswers answers{512};  // a shard holds a share of what all threads see
  };
  static constexpr std::size_t kShards = 64;
  Shard& shard_of(File file, const Name& name) { return shards_[ExportAnswers::hash(file, name) % kShards]; }
  bool room();
  std::array<Shard, kShards> shards_;
  std::atomic<std::size_t> size_{0};
};

struct ExportCache {
  ExportAnswers answers;
  SharedExportCache* shared = nullptr;
};

// The entries of one directory as one listing gave them, and the directory's canonical path;
// `listed` is false when it could not be listed or canonicalised.
struct DirectoryListing {
  bool listed = false;
  std::string canonical;
  std::shared_ptr<const callgraph::DirectoryEntries> entries;
};

// What the file system said of candidate keys while the indexes of one build were made: key ->
// its canonical store key when it is an existing regular file, none otherwise. Most modules are
// imported by many files; each is looked at once, and each directory holding candidates is listed
// once rather than probed per candidate. The extraction threads of a build share one.
struct CandidateCache {
  callgraph::ConcurrentMemo<std::optional<std::string>> keys;
  // By absolute path, each listed once: the threads of a build take files in list order, so they
  // mostly ask for the same directories at the same time.
  callgraph::ConcurrentOnceMemo<std::shared_ptr<const DirectoryListing>> directories;
};

// The names of the file whose references are being resolved, each under itself and under its last
// "::" segment: the only candidates a same-file lookup can match, found without a scan of the
// whole file per reference. Views into that file's call data.
struct LocalNameIndex {
  std::string file;
  std::unordered_map<std::string_view, std::vector<std::string_view>> by_name;
};

// The JavaScript or TypeScript imports of the file whose references are being resolved, read once
// per file rather than once per reference: per import statement, the file it names and that file's
// index (none when it names no file of the context); and the local names the statements bind, in
// statement order (a statement's listed names, then its default import), each with its statement
// and its specifier (none for a default import). Views into that file's call data and index.
struct CallerImports {
  struct Module {
    const std::string* file = nullptr;
    const FileResolutionIndex* index = nullptr;
  };
  struct Binding {
    std::string_view local;
    std::size_t statement = 0;
    const std::string* specifier = nullptr;
  };
  bool ready = false;
  std::vector<Module> modules;
  std::vector<Binding> bindings;
};

// What one resolving thread remembers between references. Threads that resolve against one
// context at once each keep their own; the context keeps one for the thread that resolves alone.
struct ResolverScratch {
  ExportCache exports;
  LocalNameIndex local_names;
  // The extraction and index of the file whose references were resolved last, and its imports: a
  // file's references all ask for them. Whoever changes the context forgets them.
  struct Caller {
    std::string key;
    const FileRows* rows = nullptr;
    const FileResolutionIndex* index = nullptr;
    CallerImports imports;
  } caller;
};

// One node as the index's id maps take it.
struct NodeIdEntry {
  std::string_view id;
  std::string_view name;
  std::string_view scoped_name;
};

// Fills the index's id maps and the text they view from the file's nodes, in node order.
void set_node_ids(FileResolutionIndex& index, const std::vector<NodeIdEntry>& nodes);

// The index of one extracted file. Never fails.
FileResolutionIndex file_resolution_entry(const std::filesystem::path& root, const FileRows& rows,
                                          CandidateCache* cache = nullptr);

// The first key, in ascending byte order, that names an existing regular file below `root`
// (links followed), as the store key of its canonical path (the joined path when that fails).
// Because the set is byte-ordered, util.ts wins over util/index.ts and an existing x.js over x.ts.
std::optional<std::string> first_existing_candidate(const std::filesystem::path& root, const KeySet& candidates,
                                                    CandidateCache* cache = nullptr);

// A "reexport" row's entry: its statement's names, its wildcard byte and the given target.
ReexportEntry build_reexport_entry(const RawRef& row, std::optional<std::string> target);

// The crates of the project: every directory with a readable Cargo.toml names its crates (the
// [lib] name, then the package name with "-" made "_") after its "src" directory. Walks depth
// first from the root without entering "node_modules", "target" or ".git"; directory links are
// followed, but a directory is entered once (by device and inode) and never outside the root, and
// each listing is taken in byte order, so the first directory visited for a name is the same on
// every machine.
CrateMap build_crate_map(const std::filesystem::path& root);

// The index of a file the context was not given, read when first asked for; none when the file
// has none.
using IndexLoader = std::function<std::optional<FileResolutionIndex>(const std::string& key)>;

// Everything one build or refresh resolves against. `extractions` points into rows the caller
// keeps alive for the context's lifetime; only the files whose references are resolved need one.
// With a loader, files missing from `indexes` are looked up through it, each once.
class ResolutionContext {
 public:
  ResolutionContext(std::filesystem::path root, std::unordered_map<std::string, FileResolutionIndex> indexes,
                    std::unordered_map<std::string, const FileRows*> extractions, IndexLoader loader = {});
  ResolutionContext(const ResolutionContext&) = delete;
  ResolutionContext& operator=(const ResolutionContext&) = delete;

  const std::filesystem::path& root() const { return root_; }
  const FileResolutionIndex* index(const std::string& key) const;
  const FileRows* extraction(const std::string& key) const;
  bool has_index(const std::string& key) const { return index(key) != nullptr; }

  // A streaming build adds each file as it arrives and drops what no later reference reads, so
  // the context never holds the whole project's extractions at once.
  void put_index(const std::string& key, FileResolutionIndex index);
  void erase_index(const std::string& key);
  void put_extraction(const std::string& key, const FileRows* rows);
  void erase_extraction(const std::string& key);

  // Computed on the first call; an exception thrown while computing leaves it to the next call.
  const CrateMap& crate_map() const;

  // False when no file of the context can answer an export lookup of `name`: none exports it,
  // aliases it, re-exports it under a list or (for "default") has a default export. A lookup
  // follows `export *` with the name unchanged, so such a name is found nowhere, however wide the
  // web of re-exports. Always true with a loader, whose files are not known in advance. The names
  // are gathered when first asked for after the indexes last changed.
  bool may_export(std::string_view name) const { return may_export(callgraph::HashedText(name)); }
  bool may_export(const callgraph::HashedText& name) const;

  // What an export lookup needs of a re-exporting file beyond its index: per re-export, the index
  // of its target and whether that target re-exports nothing itself (a leaf); and every name the
  // leaves of its "export *" statements export, aliased or as their default. A lookup of any other
  // name passes over those leaves without reading them: a barrel of ten modules costs one look-up
  // for a name that none of them has.
  struct ReexportLinks {
    struct Target {
      const FileResolutionIndex* index = nullptr;
      bool leaf = true;
    };
    std::vector<Target> targets;  // in the order of the file's re-exports
    std::unordered_set<std::string_view, callgraph::TextHash, std::equal_to<>> leaf_names;
  };
  // None with a loader, whose files are not known in advance, and for a file that re-exports
  // nothing. Gathered for every file when first asked for after the indexes last changed.
  const ReexportLinks* reexport_links(const FileResolutionIndex& file) const;

  // The memory of the one thread that resolves against the context when no other does.
  ResolverScratch& scratch() const { return scratch_; }

 private:
  std::filesystem::path root_;
  std::unordered_map<std::string, FileResolutionIndex> indexes_;
  std::unordered_map<std::string, const FileRows*> extractions_;
  IndexLoader loader_;
  mutable std::mutex loaded_mutex_;
  mutable std::unordered_map<std::string, std::optional<FileResolutionIndex>> loaded_;
  mutable std::mutex names_mutex_;
  mutable std::atomic<bool> names_ready_{false};
  mutable std::unordered_set<std::string, callgraph::TextHash, std::equal_to<>> exportable_;
  mutable std::mutex links_mutex_;
  mutable std::atomic<bool> links_ready_{false};
  mutable std::unordered_map<const FileResolutionIndex*, ReexportLinks> links_;  // views into the indexes
  void forget_links();
  mutable std::once_flag crate_map_once_;
  mutable CrateMap crate_map_;
  mutable ResolverScratch scratch_;
};

// The context of a whole set of extracted files: an index and the extraction of each, a later
// record with the same key replacing an earlier one. `rows` must outlive the context.
std::unique_ptr<ResolutionContext> resolution_context_for(const std::filesystem::path& root,
                                                          const std::vector<FileRows>& rows);

}  // namespace qor::callgraph_store
