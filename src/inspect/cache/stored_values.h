// How the inspection cache writes a file's record and reads it back, and the contribution-set
// hash: the fingerprint of a category's stored rows plus the project's manifests that a cached
// report is only valid for.
//
// The hash is exact rather than cheap: it covers every stored path and file hash and every
// manifest's whole content, recomputed on each call, so a report is never served for a state it
// was not computed from, whatever changed behind the cache's back.
//
// Pure functions of their arguments and the file system; safe from any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>
#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

#include "inspect/cache/cache_error.h"
#include "parser/file_stamp.h"
#include "support/blake3.h"

namespace qor::inspect::manager {

// One stored (file_path, file_hash) pair, both as stored.
struct StoredHashRow {
  std::string_view file_path;
  std::string_view file_hash;
};

// Feeds the hash in row order; `finish` adds the manifests of `root` and gives the 64 lower-case
// hexadecimal digits. Rows must come in ascending byte order of their path, as the cache reads them.
class ContributionSetHasher {
 public:
  ContributionSetHasher();
  void add_row(std::string_view file_path, std::string_view file_hash);
  // Fails with the io kind when a listed manifest cannot be read. A root that does not
  // canonicalise is used as given. `manifests`: the root's manifests when the caller has already
  // listed them (scanners::find_manifests); listed here otherwise.
  tl::expected<std::string, InspectCacheError> finish(const std::filesystem::path& root,
                                                      const std::vector<std::filesystem::path>* manifests = nullptr);

 private:
  // Rows are short: they are gathered and hashed in large pieces, where BLAKE3 is fastest.
  void append(std::string_view bytes);
  void flush();

  hash::Blake3 hasher_;
  std::string pending_;
};

tl::expected<std::string, InspectCacheError> compute_contribution_set_hash(std::span<const StoredHashRow> rows,
                                                                           const std::filesystem::path& root);

// The 32 bytes of a stored file hash: exactly 64 bytes in 32 two-byte pieces, each an unsigned
// base-16 byte (either case; a leading "+" admitted, so "+f" reads as 15). Anything else is the
// invalid-hash error carrying the whole text.
tl::expected<parser::ContentHash, InspectCacheError> parse_stored_hash(std::string_view stored);

// `path` with `root` removed from its front when the root is a prefix of it by whole components,
// else the whole path; as UTF-8 text (invalid bytes become U+FFFD), separators as they are. The
// root itself gives "".
std::string relative_file_key(const std::filesystem::path& root, const std::filesystem::path& path);

// Stored modification time: nanoseconds since the epoch, saturating at 2^63 - 1, 0 before the epoch.
std::int64_t encode_mtime_ns(const parser::Mtime& mtime);
// A negative stored value reads as the epoch.
parser::Mtime decode_mtime_ns(std::int64_t stored);
std::int64_t encode_size(std::uint64_t size);
std::uint64_t decode_size(std::int64_t stored);

// JSON without insignificant whitespace, keys in byte order. Never throws: a string that is not
// valid UTF-8 is written with U+FFFD in place of the bad bytes.
std::string compact_json(const nlohmann::json& value);
// Decodes a stored blob; the json kind when it is not JSON.
tl::expected<nlohmann::json, InspectCacheError> decode_stored_json(std::span<const std::uint8_t> bytes);

// The wall clock in whole Unix seconds, saturating; 0 before the epoch.
std::int64_t unix_seconds_now();

}  // namespace qor::inspect::manager
