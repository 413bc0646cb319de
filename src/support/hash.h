// Content hashes used for names and keys (not for file freshness, which has its own stamp), and
// the one hexadecimal form every digest is written in.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qor::hash {

// Two lower-case hexadecimal digits per byte, first byte first.
std::string to_hex(std::span<const std::uint8_t> bytes);

// SHA-256 of `bytes` as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// CRC-32 as zlib computes it (IEEE 802.3 polynomial, reflected, initial value and final XOR all
// ones): the checksum of our binary cache sections.
std::uint32_t crc32(std::string_view bytes);

}  // namespace qor::hash
