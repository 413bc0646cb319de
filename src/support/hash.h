// Content hashes used for names and keys (not for file freshness, which has its own stamp).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qor::hash {

// SHA-256 of `bytes` as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// CRC-32 as zlib computes it (IEEE 802.3 polynomial, reflected, initial value and final XOR all
// ones): the checksum of our binary cache sections.
std::uint32_t crc32(std::string_view bytes);

}  // namespace qor::hash
