// The fixed-length names that stores give directories keyed by a path or a session id: backups
// name their session and file directories with them, background tasks their session directories.
// Pure functions; any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace qor::storage {

// The first 8 bytes of SHA-256 over the text, as 16 lower-case hex digits.
std::string path_hash(std::string_view text);
// The hash of the path's bytes as UTF-8 text, invalid sequences replaced by U+FFFD.
std::string path_hash_of(const std::filesystem::path& path);

}  // namespace qor::storage
