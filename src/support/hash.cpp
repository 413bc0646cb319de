/*
 * Computes three independent digests: a table-driven CRC-32, SHA-256 through a libcrypto opened at
 * run time, and a keyed SipHash written out by hand. SHA-256 goes through the hex writer, while
 * the other two return plain integers. Tables and library handles are function-local statics, set
 * up once and shared by later calls.
 */
#include "support/hash.h"

#include <array>
#include <cstring>
#include <stdexcept>

#include <openssl/evp.h>

#include "support/shared_library.h"

namespace qor::hash {

void to_hex(std::span<const std::uint8_t> bytes, char* out) {
  // Both digits of a byte at once: every resolved call writes an edge id of 64 digits.
  static constexpr auto kPairs = [] {
    constexpr char kHex[] = "0123456789abcdef";
    std::array<std::array<char, 2>, 256> pairs{};
    // The high half of the byte comes first: 0xAB gives indexes 10 and 11, so its pair is 'a',
    // 'b'.
    for (std::size_t b = 0; b < 256; ++b) pairs[b] = {kHex[b >> 4], kHex[b & 0xF]};
    return pairs;
  }();
  for (const std::uint8_t b : bytes) {
    std::memcpy(out, kPairs[b].data(), 2);
    out += 2;
  }
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  std::string out(bytes.size() * 2, '\0');
  to_hex(bytes, out.data());
  return out;
}

std::uint32_t crc32(std::string_view bytes) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      // Works from the low bit up: for i = 128 seven plain shifts bring the bit down to 1, and the
      // eighth step leaves the polynomial itself in t[128].
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : bytes) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

std::string sha256_hex(std::string_view bytes) {
  // libcrypto is opened on the first hash, not by the loader at every start.
  static SharedLibrary libcrypto("libcrypto.so.3");
  static auto* digest_fn = libcrypto.function<decltype(EVP_Digest)>("EVP_Digest");
  static auto* sha256_fn = libcrypto.function<decltype(EVP_sha256)>("EVP_sha256");
  if (!digest_fn || !sha256_fn) {
    throw std::runtime_error(libcrypto.error().empty() ? "libcrypto lacks SHA-256" : libcrypto.error());
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (digest_fn(bytes.data(), bytes.size(), digest, &len, sha256_fn(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
  return to_hex(std::span<const std::uint8_t>(digest, len));
}

namespace {

// Holds for b from 1 to 63; with 0 the right shift would be by 64, which is undefined.
constexpr std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  std::uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
  void compress(std::uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

}  // namespace

std::uint64_t siphash13(std::string_view bytes, std::uint64_t k0, std::uint64_t k1) {
  SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
             k1 ^ 0x7465646279746573ULL};
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  // Assembles bytes low byte first by shifting, so the hash does not depend on the machine's byte
  // order or on alignment; with `len` 0 the word is 0.
  auto word = [&](std::size_t at, std::size_t len) {
    std::uint64_t m = 0;
    for (std::size_t k = 0; k < len; ++k) m |= static_cast<std::uint64_t>(p[at + k]) << (8 * k);
    return m;
  };
  // Stops with 0 to 7 bytes left, which keeps the top byte of the final word free: 11 bytes give
  // one full word, then 3 bytes with 0x0B on top.
  for (; i + 8 <= n; i += 8) s.compress(word(i, 8));
  // The last word carries the remaining bytes and the length's low byte in its top byte.
  s.compress(word(i, n - i) | (static_cast<std::uint64_t>(n & 0xFF) << 56));
  s.v2 ^= 0xFF;
  for (int r = 0; r < 3; ++r) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace qor::hash
