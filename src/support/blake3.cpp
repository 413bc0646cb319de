/*
 * Finishes a BLAKE3 hasher into raw bytes or digits.
 */
#include "support/blake3.h"

#include "support/hash.h"

namespace qor::hash {

// Finalizing leaves the hasher's state unchanged, so further updates may follow.
std::array<std::uint8_t, 32> Blake3::digest() const {
  std::array<std::uint8_t, 32> out{};
  blake3_hasher_finalize(&hasher_, out.data(), out.size());
  return out;
}

std::string Blake3::hex() const { return to_hex(digest()); }

std::string blake3_hex(std::string_view bytes) { return Blake3().update(bytes).hex(); }

}  // namespace qor::hash
