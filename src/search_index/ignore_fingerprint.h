// The fingerprint of a project's ignore rules: a cache built under one set of rules is reused only
// while the fingerprint is unchanged. Covers every ".gitignore" and ".qorignore" below the root
// (outside the heavy directories), the repository's "info/exclude" and the user's global excludes
// file. Stateless; any thread. Cost: one directory scan of the project without ignore rules.
#pragma once

#include <filesystem>
#include <string>

namespace qor::search_index {

// SHA-256, as 64 lower-case hex digits, of "qor-ignore-rules-v1\0" and, per ignore file in path
// order, its path text (relative to the root when under it), "\0", its content (or
// "read-error:" and the error), "\0".
std::string ignore_fingerprint(const std::filesystem::path& root);

}  // namespace qor::search_index
