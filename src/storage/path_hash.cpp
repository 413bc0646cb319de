/*
 * Both functions share one truncated digest, so a valid UTF-8 path hashes the same as its text.
 */
#include "storage/path_hash.h"

#include "support/hash.h"
#include "support/text.h"

namespace qor::storage {

std::string path_hash(std::string_view text) { return hash::sha256_hex(text).substr(0, 16); }

std::string path_hash_of(const std::filesystem::path& path) { return path_hash(text::to_utf8_lossy(path.native())); }

}  // namespace qor::storage
