// Content hashes used for names and keys (not for file freshness, which has its own stamp).
#pragma once

#include <string>
#include <string_view>

namespace qor::hash {

// SHA-256 of `bytes` as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

}  // namespace qor::hash
