// The semantic index of one project root: one embedding vector per code chunk (a qualifying
// symbol, or a file's summary), the per-file freshness stamps of the files it was built from, and
// the chunking that turns source files into chunk texts. Embedding, building and refreshing live
// elsewhere; this module only models the index and makes its chunks.
//
// Threading: a SemanticIndex value belongs to one thread at a time (the build or the refresh that
// works on it) and takes no lock. `collect_chunks_parallel` runs its per-file work on the shared
// data-parallel pool; every worker owns its tree-sitter parsers and shares nothing else.
//
// The per-file maps are ordered by path so that everything derived from them (the index file,
// the lists of stale files) comes out in one order for the same index.
#pragma once

#include <tl/expected.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "parser/file_stamp.h"
#include "parser/symbol.h"

namespace qor::semantic_index {

// The embed text never exceeds this many characters (Unicode scalar values).
inline constexpr std::size_t kMaxEmbedChars = 1600;

// The error of a file that chunking does not cover; collections drop it silently.
inline constexpr std::string_view kUnsupportedExtension = "unsupported file extension";

// One chunk of a file, without its vector.
struct SemanticChunk {
  std::filesystem::path file;  // as offered to chunking, unchanged
  std::string name;            // symbol name; for a file summary the file stem
  std::string embed_text;      // what is embedded
  std::string snippet;         // what a result shows
  std::uint32_t start_line = 0;  // 0-based; 0 for a file summary
  std::uint32_t end_line = 0;    // 0-based, inclusive; 0 for a file summary
  bool exported = false;
  parser::SymbolKind kind = parser::SymbolKind::Function;

  friend bool operator==(const SemanticChunk&, const SemanticChunk&) = default;
};

// A chunk with the embedding of its embed text.
struct SemanticEntry : SemanticChunk {
  std::vector<float> vector;

  friend bool operator==(const SemanticEntry&, const SemanticEntry&) = default;
};

// The embedding configuration the vectors of an index were made with.
struct SemanticIndexFingerprint {
  std::string backend;   // "fastembed", "openai_compatible" or "ollama"
  std::string model;
  std::string base_url;  // normalised, or "none"
  std::uint64_t dimension = 0;
  std::uint32_t chunking_version = 2;  // version of the chunk rules below

  friend bool operator==(const SemanticIndexFingerprint&, const SemanticIndexFingerprint&) = default;

  // Compact JSON, members in field order; empty when it cannot be written.
  std::string to_json() const;
  // Whether the stored fingerprint, written again, is byte for byte the current JSON text.
  static bool matches(std::string_view current_json, const SemanticIndexFingerprint& stored);
};

using FileStampMap = std::map<std::filesystem::path, parser::FileStamp>;

class SemanticIndex {
 public:
  std::vector<SemanticEntry> entries;  // build order: file by file, within a file as chunked
  std::filesystem::path project_root;
  std::optional<SemanticIndexFingerprint> fingerprint;
  // Together each file's freshness stamp; a file is indexed when file_mtimes holds it.
  std::map<std::filesystem::path, parser::Mtime> file_mtimes;
  std::map<std::filesystem::path, std::uint64_t> file_sizes;
  std::map<std::filesystem::path, parser::ContentHash> file_hashes;  // all zero above 4 MiB
  // Files the indexed-file cap kept out; only the refresh reads and writes it; never stored.
  std::set<std::filesystem::path> deferred_files;
  std::uint32_t dimension = 0;  // length of every entry's vector

  // Drops one file's entries and records, under the path as given and its canonical form (the
  // canonical directory plus the name when the file is gone).
  void remove_file(const std::filesystem::path& path);
  // Drops a list of files in one pass, under the paths exactly as given.
  void remove_files(const std::vector<std::filesystem::path>& paths);
  // Completes size and hash records of files that have a modification time but no size.
  void backfill_file_stamps();
  // Records a file's stamp in the three per-file maps.
  void record_stamp(const std::filesystem::path& path, const parser::FileStamp& stamp);

  // semantic.bin (index_file.h): writes it atomically; an index without entries leaves an
  // existing file alone. Failures are logged.
  void persist(const std::filesystem::path& storage_dir, std::string_view project_key) const;
  // The stored index when it is readable, not empty and made with the current fingerprint; else
  // nothing, and a stale or damaged file is removed unless `no_write`.
  static std::optional<SemanticIndex> load(const std::filesystem::path& storage_dir, std::string_view project_key,
                                           const std::filesystem::path& project_root,
                                           std::string_view current_fingerprint, bool no_write);
};

// Old vectors of some files, by file and by the BLAKE3 digest of their embed text.
using ReusableEmbeddings =
    std::map<std::filesystem::path,
             std::map<parser::ContentHash, std::vector<std::pair<std::string, std::vector<float>>>>>;

ReusableEmbeddings reusable_embeddings(const std::vector<SemanticEntry>& entries,
                                       const std::vector<std::filesystem::path>& paths);

// A copy of an old vector of the chunk's file whose embed text equals the chunk's exactly.
std::optional<std::vector<float>> reuse_embedding(const ReusableEmbeddings& reusable, const SemanticChunk& chunk);

struct ChunkedFile {
  parser::FileStamp stamp;  // of exactly the bytes that were chunked
  std::vector<SemanticChunk> chunks;  // the file summary (when there is one) first
};

// Reads a file once and turns it into chunks. A file that is no semantic source, or whose
// resolved path lies outside the project root (a link leading out), gives kUnsupportedExtension.
tl::expected<ChunkedFile, std::string> chunk_file(const std::filesystem::path& project_root,
                                                  const std::filesystem::path& path);

struct CollectedChunks {
  std::vector<SemanticChunk> chunks;  // in the order of the files offered
  FileStampMap stamps;  // one per file that chunked, keyed by the path as offered
};

// chunk_file over every path on the data-parallel pool. Never fails as a whole: a file that
// fails is logged (unsupported ones silently) and contributes nothing.
CollectedChunks collect_chunks_parallel(const std::filesystem::path& project_root,
                                        const std::vector<std::filesystem::path>& paths);

// BLAKE3 of a text, the key of reusable vectors.
parser::ContentHash text_digest(std::string_view text);

}  // namespace qor::semantic_index
