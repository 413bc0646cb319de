/*
 * Stores and finds downloaded bodies on disk, each paired with a small JSON sidecar that says
 * which URL it came from and when. A store is two calls of write_cache_file, body first and
 * sidecar second. A lookup goes the other way: it reads the sidecar, checks URL, extension and
 * age, and only then looks for the body. The cleanup likewise starts from sidecars and deletes the
 * expired pairs. No state is held in memory, so the directory is all that callers and processes
 * share.
 */
#include "url_fetch/cache.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <set>

#include "storage/layout.h"
#include "support/fs_atomic.h"
#include "support/hash.h"
#include "support/json_reader.h"
#include "support/json_writer.h"
#include "support/log.h"
#include "support/text.h"

namespace qor::url_fetch {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view kSidecarSuffix = ".meta.json";

// Gives nullopt both for a file that cannot be read and for one that is not UTF-8. lookup turns
// either into a miss, cleanup_url_cache into a sidecar to delete.
std::optional<std::string> read_utf8(const fs::path& path) {
  auto s = fs_atomic::read_file(path);
  if (!s || !text::is_valid_utf8(*s)) return std::nullopt;
  return std::move(*s);
}

std::string nonce_hex() {
  unsigned char bytes[8];
  // A failed or short read falls back to the clock mixed with the process id, so a name can still
  // be formed. Either way the result has 16 hex digits.
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    std::uint64_t v = now_millis() ^ static_cast<std::uint64_t>(::getpid());
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(v >> (8 * i));
  }
  std::string out;
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

}  // namespace

tl::expected<std::string, std::string> CacheMeta::serialize() const {
  // Keys in this order, no white space.
  std::string out;
  json_writer::ObjectWriter(out)
      .member("url", url)
      .member("contentType", content_type)
      .member("extension", extension)
      .member("fetchedAt", fetched_at);
  return out;
}

tl::expected<CacheMeta, std::string> CacheMeta::deserialize(std::string_view text) {
  // The parser reports repeated keys separately, so a sidecar with two "url" members is refused
  // instead of one of them quietly winning. Unknown keys are ignored.
  std::set<std::string> repeated;
  json j = json_reader::parse_noting_repeated_keys(text, repeated);
  if (j.is_discarded() || !j.is_object()) return tl::unexpected(std::string("URL cache metadata is not a JSON object"));
  if (!repeated.empty()) return tl::unexpected(std::string("URL cache metadata has a duplicate key"));
  CacheMeta m;
  for (auto [key, out] : {std::pair{"url", &m.url}, {"contentType", &m.content_type}, {"extension", &m.extension}}) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return tl::unexpected(fmt::format("URL cache metadata lacks '{}'", key));
    *out = it->get<std::string>();
  }
  auto at = j.find("fetchedAt");
  // Whole numbers from 0 up pass, whether the parser holds them as unsigned or signed; -1, 1.5 and
  // "5" are refused.
  if (at == j.end() || !at->is_number_unsigned()) {
    if (at == j.end() || !at->is_number_integer() || at->get<std::int64_t>() < 0) {
      return tl::unexpected(std::string("URL cache metadata lacks a valid 'fetchedAt'"));
    }
  }
  m.fetched_at = at->get<std::uint64_t>();
  return m;
}

std::string cache_key(std::string_view url) { return hash::sha256_hex(url).substr(0, 16); }

// Key and extension are joined as given. An extension read from a sidecar must pass
// is_cache_extension before it comes here.
fs::path cache_file_path(const fs::path& storage_dir, std::string_view key, std::string_view extension) {
  return storage::url_cache_dir(storage_dir) / (std::string(key) + std::string(extension));
}

fs::path sidecar_path(const fs::path& storage_dir, std::string_view key) {
  return storage::url_cache_dir(storage_dir) / (std::string(key) + std::string(kSidecarSuffix));
}

// Must cover every extension that extension_for_content_type returns. One missing here would be
// written but never served, and cleanup would leave its body behind.
bool is_cache_extension(std::string_view ext) { return ext == ".html" || ext == ".md" || ext == ".json"; }

std::uint64_t now_millis(bool* before_epoch) {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  if (before_epoch) *before_epoch = ms < 0;
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::optional<fs::path> lookup(const fs::path& storage_dir, std::string_view key, std::string_view stored_url) {
  auto text = read_utf8(sidecar_path(storage_dir, key));
  if (!text) return std::nullopt;
  auto meta = CacheMeta::deserialize(*text);
  // The key is only 64 bits of a hash: the entry must name this very URL. The extension goes
  // into a path, so only the ones written here are taken.
  if (!meta || meta->url != stored_url || !is_cache_extension(meta->extension)) return std::nullopt;
  bool before_epoch = false;
  const std::uint64_t now = now_millis(&before_epoch);
  // The subtraction is unsigned, so a sidecar stamped ahead of the clock gets age 0: with now 1000
  // and fetched_at 5000 it would otherwise wrap to a huge age.
  const std::uint64_t age = now > meta->fetched_at ? now - meta->fetched_at : 0;
  if (!before_epoch && age >= kUrlCacheTtlMs) return std::nullopt;
  fs::path body = cache_file_path(storage_dir, key, meta->extension);
  // A sidecar can outlive its body, since cleanup deletes the body first; that counts as a miss.
  struct stat st {};
  if (::stat(body.c_str(), &st) != 0) return std::nullopt;
  return body;
}

tl::expected<void, std::string> write_cache_file(const fs::path& target, std::string_view bytes) {
  fs::path parent = target.has_parent_path() ? target.parent_path() : fs::path(".");
  std::error_code ec;
  if (!fs_atomic::create_private_dirs(parent, ec)) {
    return tl::unexpected(fmt::format("Failed to create URL cache parent {}: {}", parent.string(), ec.message()));
  }
  const std::string name = target.filename().string();
  // A path ending in a slash has an empty filename, and "a/.." has "..": neither names a file to
  // replace.
  if (name.empty() || name == "." || name == ".." || !text::is_valid_utf8(name)) {
    return tl::unexpected(fmt::format("Invalid cache path: {}", target.string()));
  }
  // The temporary sits in the target's own directory, so the rename stays within one file system.
  // Its name does not end in ".meta.json", so cleanup passes over a sidecar still being written.
  const fs::path tmp = parent / fmt::format("{}.tmp-{}-{}", name, ::getpid(), nonce_hex());
  auto written = fs_atomic::replace_file(target, bytes, tmp, {.mode = 0600, .exclusive = false});
  if (!written) {
    return tl::unexpected(fmt::format("Failed to write URL cache temp file {}: {}", tmp.string(), written.error().message()));
  }
  return {};
}

tl::expected<std::size_t, std::string> cleanup_url_cache(const fs::path& storage_dir) {
  const fs::path dir = storage::url_cache_dir(storage_dir);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return 0;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return tl::unexpected(fmt::format("URL cache cleanup failed reading {}: {}", dir.string(), ec.message()));
  bool before_epoch = false;
  const std::uint64_t now = now_millis(&before_epoch);
  std::size_t removed = 0;
  auto remove_sidecar = [&](const fs::path& p) {
    std::error_code rec;
    // Counts only real deletions; a sidecar another process removed first adds nothing.
    if (fs::remove(p, rec)) ++removed;
  };
  // A read error partway ends the sweep and still returns the count so far; only failing to open
  // the directory is reported.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (!text::is_valid_utf8(name) || name.size() < kSidecarSuffix.size() || !name.ends_with(kSidecarSuffix)) continue;
    std::optional<CacheMeta> meta;
    if (auto text = read_utf8(it->path())) {
      if (auto parsed = CacheMeta::deserialize(*text)) meta = std::move(*parsed);
    }
    // Without readable metadata the extension is unknown, so no body path can be formed and just
    // the sidecar goes, whatever its age.
    if (!meta) {
      remove_sidecar(it->path());
      continue;
    }
    const std::uint64_t age = now > meta->fetched_at ? now - meta->fetched_at : 0;
    // With a clock before the epoch no age can be told, so nothing expires.
    if (before_epoch || age <= kUrlCacheTtlMs) continue;
    const std::string key = name.substr(0, name.size() - kSidecarSuffix.size());
    if (is_cache_extension(meta->extension)) {
      // The body goes before the sidecar: if the sweep stops in between, the sidecar that is left
      // leads the next sweep back to this entry.
      std::error_code rec;
      fs::remove(cache_file_path(storage_dir, key, meta->extension), rec);
    }
    remove_sidecar(it->path());
  }
  return removed;
}

void sweep_url_cache_on_configure(const std::filesystem::path& cache_root) {
  constexpr std::string_view kConfigureTarget = "qor::commands::configure";
  if (auto removed = cleanup_url_cache(cache_root); !removed) {
    log::warn(kConfigureTarget, "URL cache cleanup failed: {}", removed.error());
  } else if (*removed > 0) {
    log::info(kConfigureTarget, "URL cache cleanup: removed {} stale entries", *removed);
  }
}

}  // namespace qor::url_fetch
