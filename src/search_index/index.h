// The trigram index of one project root: the file table and, for every three-byte sequence of an
// indexed file, the files holding it with two 8-bit masks (which bytes follow the trigram, at which
// offsets modulo 8). It only narrows which files a search reads; every match is confirmed on the
// file's current content.
//
// A plain value without a lock. It is built or reconciled on one background thread, handed to the
// main thread through a channel, and from then on changed and read only there (file changes from
// the idle tick, queries from the handlers). `cache.bin` stores it between runs (cache_file.cpp).
//
// File ids are positions in `files`, append-only: a removed or re-registered file leaves a
// tombstone (empty path), so removal never renumbers anything; the cache writer compacts ids.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "parser/file_stamp.h"
#include "search_index/posting_lists.h"

namespace qor::search_index {

struct FileKeys;

// Files above this many bytes are listed but their content is not indexed, unless configured.
inline constexpr std::uint64_t kDefaultMaxFileSize = 1'048'576;
// How many leading bytes decide whether a file is binary before the whole file is read.
inline constexpr std::size_t kBinaryProbeBytes = 8192;

struct IndexedFile {
  std::string path;  // absolute, as registered; empty for a tombstone
  parser::Mtime mtime;
  std::uint64_t size = 0;
  parser::ContentHash content_hash{};  // BLAKE3 of the indexed content; zero when not indexed

  bool live() const { return !path.empty(); }
  parser::FileStamp stamp() const { return {mtime, size, content_hash}; }
};

class SearchIndex {
 public:
  SearchIndex() = default;
  SearchIndex(std::filesystem::path root, std::string ignore_fingerprint, std::uint64_t max_file_size);

  // Invariants: each posting list is in ascending file id order with one posting per file, and
  // non-empty; file_trigrams[id] lists exactly the keys whose lists hold `id`; a live file is in
  // path_ids and has a file_trigrams entry.
  std::vector<IndexedFile> files;
  std::filesystem::path root;
  std::string ignore_fingerprint;
  std::optional<std::string> git_head;
  PostingLists postings;
  std::unordered_map<std::string, std::uint32_t> path_ids;
  std::vector<std::vector<std::uint32_t>> file_trigrams;  // by file id; empty for tombstones
  std::set<std::uint32_t> unindexed;  // listed without content: binary, too large or unreadable
  std::uint64_t max_file_size = kDefaultMaxFileSize;
  bool ready = false;

  // Re-reads `path` from disk: removed first, then registered with its content, listed without
  // content (binary, larger than max_file_size, unreadable), or left out (no regular file).
  void update_file(const std::filesystem::path& path);
  // Drops `path` (found also through its canonical form, or its parent's for a deleted file).
  // A path never indexed changes nothing.
  void remove_file(const std::filesystem::path& path);
  // Registers `path` with `content` as its indexed bytes (the caller read them).
  void index_file_content(const std::filesystem::path& path, std::string_view content);

  // Lists the project's files and indexes every one; ready at the end.
  static SearchIndex cold_build(const std::filesystem::path& root, std::uint64_t max_file_size);
  // Brings an index read back from cache.bin up to date: files whose stamp no longer matches are
  // re-indexed, vanished ones removed, new ones added; a merely touched file keeps its postings.
  void refresh_stale_files();

  // The live file ids, ascending.
  std::vector<std::uint32_t> sorted_file_ids() const;

  // Cache file (cache_file.cpp). The writer replaces `<dir>/cache.bin` whole or leaves it alone;
  // the reader returns nothing for every reason a stored index is unusable.
  void write_cache(const std::filesystem::path& cache_dir, const std::optional<std::string>& head) const;
  static std::optional<SearchIndex> read_cache(const std::filesystem::path& cache_dir,
                                               const std::filesystem::path& root);

 private:
  std::optional<std::uint32_t> register_file(const std::filesystem::path& path, std::uint64_t fallback_size);
  std::optional<std::uint32_t> append_file(std::string path, std::uint64_t size, parser::Mtime mtime);
  void add_unindexed_file(const std::filesystem::path& path, std::uint64_t size);
  void add_postings(std::uint32_t id, FileKeys keys);
};

std::vector<std::uint32_t> union_sorted(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b);

}  // namespace qor::search_index
