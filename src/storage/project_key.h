// The project key that names per-project caches: two checkouts of one history share it.
// Stateless; any thread.
#pragma once

#include <filesystem>
#include <string>

namespace qor::storage {

// First 16 hex digits of SHA-256 over the repository's root commit ids, or over the canonical root
// path (lexically normalised when it cannot be canonicalised) when git gives nothing.
std::string project_cache_key(const std::filesystem::path& root);

}  // namespace qor::storage
