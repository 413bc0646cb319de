// symbols.bin: the shared symbol cache of one project on disk, so a restarted bridge does not parse
// the whole project again. It lives at <storage_dir>/symbols/<project key>/symbols.bin beside its
// lock file symbols.lock. The configure pre-warm is its only user: it loads the file once (under
// the cache's write lock), parses the project, and persists the cache once (under the read lock).
//
// The file is a cache: a missing, damaged or foreign file is logged and ignored, and the project is
// parsed instead. It is only ever replaced whole (temporary sibling, flush, rename), so a reader
// never sees half a file; writers of one project take symbols.lock, readers take no lock.
//
// Layout (little-endian, no padding): "QORSYM1\0", format version 3, schema version 3, root length
// R, entry count N, R bytes of root text, then N entries of: path length P, P bytes of path relative
// to the root, mtime seconds (i64, floor), mtime nanoseconds (u32), size (u64), the 32-byte content
// hash, payload length L, L bytes of compact JSON (the symbols, ranges written 1-based).
//
// The reader's limits bound what a damaged or hostile file can make it allocate: root and paths at
// most 16384 bytes, at most 2,000,000 entries (and never more reserved than the bytes left can
// hold), payloads at most 16 MiB.
#pragma once

#include <tl/expected.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "parser/file_stamp.h"
#include "parser/symbol.h"
#include "parser/symbol_cache.h"

namespace qor::symbol_cache_disk {

inline constexpr std::string_view kMagic{"QORSYM1\0", 8};
inline constexpr std::uint32_t kFormatVersion = 3;
inline constexpr std::uint32_t kSchemaVersion = 3;
inline constexpr std::uint32_t kMaxRootBytes = 16384;
inline constexpr std::uint32_t kMaxEntries = 2'000'000;
inline constexpr std::uint32_t kMaxPathBytes = 16384;
inline constexpr std::uint32_t kMaxPayloadBytes = 16u * 1024 * 1024;

// One entry as read from the file.
struct CachedSymbolEntry {
  std::string relative_path;  // sanitised: normal components joined by "/"
  parser::FileStamp stamp;
  std::vector<parser::Symbol> symbols;
};

struct CacheFile {
  std::string root;  // as written; entries are resolved against the root given to `load`
  std::vector<CachedSymbolEntry> entries;
};

struct PersistReport {
  std::size_t written = 0;               // entries in the file (0: nothing was written)
  std::size_t skipped_outside_root = 0;  // entries for files outside the project root
};

// Writes the cache's entries under the project root to symbols.bin; the caller holds the cache's
// read lock. An empty cache (or one without an entry under the root) writes nothing and leaves an
// existing file alone. Entries outside the root are skipped and counted. Errors are the message
// texts ("symbol cache project root is not set; cannot persist relative paths", "timed out
// acquiring symbol cache lock", file-system texts, ...); the previous file then stays in place.
tl::expected<PersistReport, std::string> persist(const parser::SymbolCache::State& state,
                                                 const std::filesystem::path& storage_dir,
                                                 std::string_view project_key);

// Reads symbols.bin when it exists and, when the whole file is valid, replaces the cache's entries
// with those whose files are unchanged (or only touched: same bytes, new modification time) under
// `project_root`; the caller holds the cache's write lock. Returns how many were put in. A bad file
// is logged once ("corrupt symbol cache at {}: {}, rebuilding") and leaves the entries untouched.
std::size_t load(parser::SymbolCache::State& state, const std::filesystem::path& storage_dir,
                 std::string_view project_key, const std::filesystem::path& project_root);

// The whole file format, apart from the disk: encoding a header and entries, and reading them back
// with every limit and error text of the reader.
struct EncodeEntry {
  std::string relative_path;
  const parser::FileStamp* stamp;
  const std::vector<parser::Symbol>* symbols;
};
tl::expected<std::string, std::string> encode_file(std::string_view root, const std::vector<EncodeEntry>& entries);
tl::expected<CacheFile, std::string> read_file(const std::filesystem::path& path);

// The payload: the symbols as one compact JSON array, keys in record order, ranges 1-based.
std::string encode_symbols(const std::vector<parser::Symbol>& symbols);
// Reads a payload: keys in any order, unknown keys skipped, null signature/parent as absent, a kind
// also as {"<name>": null}, a symbol or range also as an array of its fields in order. Missing or
// repeated keys, unknown kinds and wrong types are errors.
tl::expected<std::vector<parser::Symbol>, std::string> decode_symbols(std::string_view payload);

// A time from its stored parts: nanoseconds must be below one second.
tl::expected<parser::Mtime, std::string> mtime_from_parts(std::int64_t seconds, std::uint32_t nanos);

// "cached symbol path escapes project root"
std::string path_escape_error();

}  // namespace qor::symbol_cache_disk
