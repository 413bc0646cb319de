// SymbolCache: the process-wide map from a file path to the symbols extracted from it, with the
// freshness stamp of the bytes they came from. A repeated request for an unchanged file costs a
// freshness check (a stat, and up to 4 MiB one read and one BLAKE3 hash) instead of a parse.
//
// Threading: one cache per process, shared through std::shared_ptr by the main thread's
// FileParser, the configure pre-warm, the persistence to symbols.bin and the inspection workers.
// All state sits behind one read-write lock: lookups take it shared, stores and clears exclusive.
// No file is read and nothing is parsed while the lock is held; two threads may extract the same
// file at once, and the later store wins. A stored list is never changed, only replaced: callers
// get their own copy, or share the immutable list itself through the `shared_` calls (no copy,
// for scans over whole projects).
//
// Every clear (a new configure, a file-watcher drain) adds one to the generation. A FileParser
// made with an expected generation stores its results only while that generation is current, so
// work started before a clear never lands in the cleared cache.
//
// The cache never answers with symbols of other bytes than the file holds now: up to 4 MiB the
// content hash decides, above it size and modification time.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <tl/expected.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "support/error.h"
#include "parser/file_stamp.h"
#include "parser/symbol.h"

namespace qor::parser {

class FileParser;

// An immutable symbol list that the cache and its readers share.
using SymbolList = std::shared_ptr<const std::vector<Symbol>>;

struct SymbolCacheEntry {
  SymbolList symbols;  // in extraction order; never null
  FileStamp stamp;     // of the bytes the symbols were extracted from
};

class SymbolCache {
 public:
  struct State {
    std::optional<std::filesystem::path> root;  // project root of the entries; set by the pre-warm
    std::unordered_map<std::string, SymbolCacheEntry> entries;  // keyed by the path as given
    std::uint64_t generation = 0;  // only grows; one per clear
  };

  // The symbols of a file: the cached list while it is fresh, otherwise the file is read once,
  // parsed (through the FileParser's tree cache), extracted and stored. Errors: unreadable file
  // (file_not_found, "{path}: {os text}"), unsupported extension (invalid_request), parse or query
  // failure (parse_error). No failure changes the cache.
  static tl::expected<std::vector<Symbol>, error::QorError> symbols_for_file(FileParser& parser,
                                                                            const std::filesystem::path& path);
  // The same, sharing the cached list instead of copying it: a hit then costs the freshness check
  // alone.
  static tl::expected<SymbolList, error::QorError> shared_symbols_for_file(FileParser& parser,
                                                                          const std::filesystem::path& path);

  // A copy of the symbols when the path has an entry that the file as it is now still matches.
  // `current_mtime` stands in when the file's own modification time is unusable.
  std::optional<std::vector<Symbol>> get_fresh(const std::filesystem::path& path, Mtime current_mtime) const;

  // The number of stored symbols when the entry's modification time and size equal the given
  // ones; reads no file and compares no hash (for scans over many files).
  std::optional<std::size_t> fresh_symbol_count(const std::filesystem::path& path, Mtime mtime,
                                                std::uint64_t size) const;

  // Stores an entry, replacing the path's previous one; with an expected generation only while
  // the cache still has it. Returns whether it was stored.
  bool store(const std::filesystem::path& path, SymbolCacheEntry entry,
             std::optional<std::uint64_t> expected_generation = std::nullopt);

  // Drops every entry, forgets the root and adds one to the generation.
  void clear();

  std::uint64_t generation() const;
  std::size_t size() const;

  // The file-change step: drops the entries of paths changed on disk.
  void forget(const std::set<std::filesystem::path>& paths);
  // Status part: "symbol_cache" with its entry counts.
  void add_status(nlohmann::json& snapshot) const;

  // Whole-state access under the lock, for the pre-warm (check the generation, set the root,
  // insert what symbols.bin held) and the persistence (snapshot). `f` must not call back into
  // this cache.
  template <class F>
  auto with_read(F&& f) const {
    std::shared_lock lock(mutex_);
    return std::forward<F>(f)(static_cast<const State&>(state_));
  }
  template <class F>
  auto with_write(F&& f) {
    std::unique_lock lock(mutex_);
    return std::forward<F>(f)(state_);
  }

 private:
  // The entry's list when it matches `current`.
  SymbolList lookup(const std::string& key, const FileStamp& current) const;

  mutable std::shared_mutex mutex_;
  State state_;
};

}  // namespace qor::parser
