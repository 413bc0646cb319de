/*
 * Folds file stamps into one BLAKE3 digest. Records collect in a pending buffer that goes to the
 * hasher whenever it reaches the piece size, and finishing hashes what is left. Where the pieces
 * are cut does not affect the digest, only the order and content of the records do.
 */
#include "inspect/cache/stamp_digest.h"

#include <algorithm>

namespace qor::inspect::manager {

namespace {

// Records are short: they are gathered and hashed in large pieces, where BLAKE3 is fastest.
constexpr std::size_t kStampDigestPiece = 64 * 1024;

// Written byte by byte so the digest does not depend on the machine's byte order: 258 gives 02 01
// and six zero bytes.
void put_le64(std::string& out, std::int64_t value) {
  auto v = static_cast<std::uint64_t>(value);
  for (int i = 0; i < 8; ++i) {
    out.push_back(static_cast<char>(v & 0xff));
    v >>= 8;
  }
}

bool is_zero_hex(std::string_view hex) {
  return hex.size() == 64 && std::all_of(hex.begin(), hex.end(), [](char c) { return c == '0'; });
}

}  // namespace

void StampDigest::add(std::string_view key, std::int64_t mtime_ns, std::int64_t size, std::string_view hash_hex) {
  pending_.append(key);
  pending_.push_back('\0');
  // Negative values count as 0, just as decode_mtime_ns and decode_size read them.
  put_le64(pending_, std::max<std::int64_t>(mtime_ns, 0));
  put_le64(pending_, std::max<std::int64_t>(size, 0));
  pending_.push_back('\0');
  pending_.append(hash_hex);
  ++records_;
  if (is_zero_hex(hash_hex)) any_zero_hash_ = true;
  if (pending_.size() >= kStampDigestPiece) {
    hasher_.update(pending_);
    pending_.clear();
  }
}

std::string StampDigest::finish() {
  hasher_.update(pending_);
  pending_.clear();
  return hasher_.hex();
}

}  // namespace qor::inspect::manager
