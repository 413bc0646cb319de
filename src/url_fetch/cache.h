// URL cache: the documents the URL fetch downloaded, kept a day in one flat directory
// "<storage>/url_cache" shared by every process on the same storage root. An entry is a body file
// "<key><ext>" holding the bytes as received and its sidecar "<key>.meta.json" (CacheMeta).
// Every file is put in place by renaming a uniquely named temporary sibling, so readers see a
// complete old or new file without any lock.
//
// A lookup serves an entry only when its sidecar names the very URL asked for and an extension
// the cache itself writes: the 64-bit key alone never decides, and a forged sidecar cannot steer
// the body path outside the directory.
#pragma once

#include <tl/expected.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qor::url_fetch {

inline constexpr std::uint64_t kUrlCacheTtlMs = 86'400'000;

struct CacheMeta {
  std::string url;  // without user name or password
  std::string content_type;
  std::string extension;  // with its dot
  std::uint64_t fetched_at = 0;

  tl::expected<std::string, std::string> serialize() const;
  static tl::expected<CacheMeta, std::string> deserialize(std::string_view text);
};

// The first 16 lowercase hex digits of the SHA-256 of the URL text.
std::string cache_key(std::string_view url);
std::filesystem::path cache_file_path(const std::filesystem::path& storage_dir, std::string_view key,
                                      std::string_view extension);
std::filesystem::path sidecar_path(const std::filesystem::path& storage_dir, std::string_view key);
// Whether an extension is one the cache writes.
bool is_cache_extension(std::string_view extension);

// Milliseconds since the epoch; 0 before it. `before_epoch` tells which.
std::uint64_t now_millis(bool* before_epoch = nullptr);

// The body path of a fresh entry for exactly this URL (stored text `stored_url`), if any.
std::optional<std::filesystem::path> lookup(const std::filesystem::path& storage_dir, std::string_view key,
                                            std::string_view stored_url);

// Atomic write through "{name}.tmp-{pid}-{nonce}".
tl::expected<void, std::string> write_cache_file(const std::filesystem::path& target, std::string_view bytes);

// Removes entries older than the TTL and unreadable sidecars; returns the sidecars removed.
tl::expected<std::size_t, std::string> cleanup_url_cache(const std::filesystem::path& storage_dir);

// The URL cache's configure step: `cleanup_url_cache` under the cache root, logging a failure as a
// warning "URL cache cleanup failed: {}" and a count above 0 at info level as "URL cache cleanup:
// removed {} stale entries". Main thread.
void sweep_url_cache_on_configure(const std::filesystem::path& cache_root);

}  // namespace qor::url_fetch
