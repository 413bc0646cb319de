// semantic.bin: the semantic index of one project on disk, so that a restarted bridge does not
// embed the whole project again; and the cache lock that serialises builds of one project across
// processes. Lives in <storage dir>/semantic/<project key>/ beside "cache.lock".
//
// Version 6 layout, little-endian, no padding: u8 version, u32 dimension, u32 entry_count,
// u32 fingerprint_len + fingerprint JSON, u32 file_count, the file records (path, u64 secs,
// u32 nanos, u64 size, 32-byte hash), then the entry records (file, name, u8 kind, u32 start,
// u32 end, u8 exported, snippet, embed_text, dimension x f32). Strings are a u32 length and UTF-8
// bytes; paths are relative to the project root with "/" separators.
//
// Neither direction fails outward: a write problem is logged and the old file stays; a read
// problem is logged, the file removed (unless writing is off) and the build starts from scratch.
// The file holds project source, so its directory is private (0700) and the file 0600.
//
// Threading: stateless apart from the process-wide mutex of the cache lock; any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "semantic_index/index.h"
#include "support/fs_lock.h"

namespace qor::semantic_index {

inline constexpr std::uint8_t kIndexFileVersion = 6;
inline constexpr std::uint32_t kMaxDimension = 4096;
inline constexpr std::uint32_t kMaxRecords = 1'000'000;

// Takes "cache.lock" in the index directory (2 s at most). On failure logs a warning and returns
// nothing: the lock is advisory and the build goes on without it.
std::optional<fs_lock::FsLock> lock_semantic_cache(const std::filesystem::path& storage_dir,
                                                   std::string_view project_key);

// The whole file for an index. Records of paths outside the project root are left out.
std::string encode_index(const SemanticIndex& index);

// Parses a whole file. The error is the corruption message.
tl::expected<SemanticIndex, std::string> decode_index(std::string_view bytes,
                                                      const std::filesystem::path& project_root);

// SemanticIndex::persist and SemanticIndex::load (declared with the index) are defined here.

// A stored fingerprint: keys in any order, others ignored; backend, model and dimension required.
tl::expected<SemanticIndexFingerprint, std::string> parse_fingerprint(std::string_view json);

}  // namespace qor::semantic_index
