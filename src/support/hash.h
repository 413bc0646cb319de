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
// The same into `out`, which has room for twice as many characters as there are bytes.
void to_hex(std::span<const std::uint8_t> bytes, char* out);

// SHA-256 of `bytes` as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// CRC-32 as zlib computes it (IEEE 802.3 polynomial, reflected, initial value and final XOR all
// ones): the checksum of our binary cache sections.
std::uint32_t crc32(std::string_view bytes);

// SipHash-1-3 (one compression round, three finalisation rounds) of `bytes` under the 128-bit key
// (k0, k1): a fast keyed hash for in-process keys, never for anything an attacker may choose.
std::uint64_t siphash13(std::string_view bytes, std::uint64_t k0 = 0, std::uint64_t k1 = 0);

}  // namespace qor::hash
