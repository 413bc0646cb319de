// BLAKE3 digests of texts: whole, or fed in pieces for digests of several fields that are never
// joined into one string (the call-graph store's row identifiers). The hexadecimal form is
// hash::to_hex's. A hasher belongs to one digest on one thread.
#pragma once

#include <blake3.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace qor::hash {

class Blake3 {
 public:
  Blake3() { blake3_hasher_init(&hasher_); }
  Blake3& update(std::string_view bytes) {
    blake3_hasher_update(&hasher_, bytes.data(), bytes.size());
    return *this;
  }
  std::array<std::uint8_t, 32> digest() const;
  // 64 lower-case hexadecimal digits.
  std::string hex() const;

 private:
  blake3_hasher hasher_;
};

// BLAKE3 of `bytes` as 64 lower-case hexadecimal digits.
std::string blake3_hex(std::string_view bytes);

}  // namespace qor::hash
