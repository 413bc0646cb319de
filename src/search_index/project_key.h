// The project key that names per-project caches (two checkouts of one history share it) and the
// trigram cache's directory. Stateless; any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace qor::search_index {

// First 16 hex digits of SHA-256 over the repository's root commit ids, or over the canonical root
// path (lexically normalised when it cannot be canonicalised) when git gives nothing.
std::string project_cache_key(const std::filesystem::path& root);

// $QOR_CACHE_DIR/index/<key> when the variable is set (even empty); else <storage_dir>/index/<key>;
// else the per-user root's index/<key>. Creates nothing.
std::filesystem::path cache_dir_for_project(const std::filesystem::path& root,
                                            const std::optional<std::filesystem::path>& storage_dir);

}  // namespace qor::search_index
