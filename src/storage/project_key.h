// The project key that names per-project caches: two checkouts of one history share it.
// Any thread.
#pragma once

#include <filesystem>
#include <string>

namespace qor::storage {

// First 16 hex digits of SHA-256 over the repository's root commit ids, or over the canonical root
// path (lexically normalised when it cannot be canonicalised) when git gives nothing. Git runs
// once per root until forget_project_keys, so every cache of one configure lives under one key.
std::string project_cache_key(const std::filesystem::path& root);
void forget_project_keys();

}  // namespace qor::storage
