#include "support/hash.h"

#include <array>
#include <stdexcept>

#include <openssl/evp.h>

#include "support/shared_library.h"

namespace qor::hash {

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

std::uint32_t crc32(std::string_view bytes) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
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

}  // namespace qor::hash
