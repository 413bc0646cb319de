// The few file-system checks module resolution and entry points make per candidate path. Symbolic
// links are followed; a path that cannot be examined is simply no file. Inside a `ProbeScope` each
// answer is asked of the file system once per run.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include "callgraph/resolution_cache.h"

namespace qor::callgraph {

// st_mode of the path after links; 0 when it cannot be examined.
inline unsigned file_mode_at(const std::filesystem::path& p) {
  auto probe = [&]() -> unsigned {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 ? static_cast<unsigned>(st.st_mode) : 0U;
  };
  if (ProbeCache* cache = ProbeScope::current()) return cache->modes.get(p.native(), probe);
  return probe();
}

inline bool regular_file_at(const std::filesystem::path& p) { return S_ISREG(file_mode_at(p)); }

inline bool directory_at(const std::filesystem::path& p) { return S_ISDIR(file_mode_at(p)); }

// The canonical form; none when the path cannot be canonicalised.
inline std::optional<std::filesystem::path> canonical_at(const std::filesystem::path& p) {
  auto resolve = [&]() -> std::optional<std::string> {
    std::error_code ec;
    std::filesystem::path c = std::filesystem::canonical(p, ec);
    if (ec) return std::nullopt;
    return std::move(c).native();
  };
  std::optional<std::string> found;
  if (ProbeCache* cache = ProbeScope::current()) {
    found = cache->canonical.get(p.native(), resolve);
  } else {
    found = resolve();
  }
  if (!found) return std::nullopt;
  return std::filesystem::path(std::move(*found));
}

// The canonical form, or the path as composed when it cannot be canonicalised.
inline std::filesystem::path canonical_or_self(const std::filesystem::path& p) { return canonical_at(p).value_or(p); }

}  // namespace qor::callgraph
