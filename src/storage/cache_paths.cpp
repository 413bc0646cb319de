/*
 * Converts between file paths and the root-relative form kept in caches. relative_cache_path
 * produces that form and resolve_cached_path turns it back into a path under the root; both pass
 * it through sanitize_relative_path.
 */
#include "storage/cache_paths.h"

#include "support/paths.h"

namespace qor::storage {
namespace fs = std::filesystem;

std::optional<fs::path> sanitize_relative_path(const fs::path& path) {
  if (path.has_root_path()) return std::nullopt;
  fs::path out;
  for (const auto& c : path) {
    if (c.empty() || c == ".") continue;
    // Refused even where it would cancel out, as in "a/../b".
    if (c == "..") return std::nullopt;
    out /= c;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<fs::path> relative_cache_path(const fs::path& root, const fs::path& file) {
  const fs::path normal_root = paths::normalize_path(root);
  const fs::path normal_file = paths::normalize_path(file);
  if (!paths::is_under(normal_file, normal_root)) return std::nullopt;
  std::size_t skip = 0;
  // Empty components, such as the one a trailing slash yields, are not counted on either side.
  // Root "/p/q/" counts 3 ("/", "p", "q"), so "/p/q/a/b" leaves "a/b".
  for (const auto& c : normal_root) skip += c.empty() ? 0 : 1;
  fs::path rest;
  for (const auto& c : normal_file) {
    if (c.empty()) continue;
    if (skip > 0) {
      --skip;
      continue;
    }
    rest /= c;
  }
  return sanitize_relative_path(rest);
}

std::optional<fs::path> resolve_cached_path(const fs::path& root, const fs::path& relative) {
  auto clean = sanitize_relative_path(relative);
  if (!clean) return std::nullopt;
  const fs::path normal_root = paths::normalize_path(root);
  const fs::path candidate = paths::normalize_path(normal_root / *clean);
  std::error_code ec;
  const fs::path resolved = fs::canonical(candidate, ec);
  if (ec) return paths::is_under(candidate, normal_root) ? std::optional(candidate) : std::nullopt;
  if (paths::is_under(resolved, normal_root)) return candidate;
  // A root that is itself reached through a link resolves elsewhere: with "/link" pointing to
  // "/real", "/link/a" becomes "/real/a", which lies only under the canonical root. The candidate
  // is returned, so the caller's spelling of the root is kept.
  const fs::path canonical_root = fs::canonical(normal_root, ec);
  if (!ec && paths::is_under(resolved, canonical_root)) return candidate;
  return std::nullopt;
}

}  // namespace qor::storage
