// The stamp digest of the incremental run's quick check: one BLAKE3 over a category's file stamps,
// so that "every stored stamp still describes its file" is one comparison of two digests, one over
// the stored rows and one over the candidate files as they are now. Each record is fed as the
// file's key, a zero byte, the modification time in nanoseconds and the size (each 8 bytes, little
// endian), a zero byte and the content hash as 64 hexadecimal digits. Records must come in
// ascending byte order of their key on both sides.
//
// A plain value; use from one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/blake3.h"

namespace qor::inspect::manager {

class StampDigest {
 public:
  // `hash_hex` as stored (or written) text; a value of 64 "0" digits marks a file without hash.
  void add(std::string_view key, std::int64_t mtime_ns, std::int64_t size, std::string_view hash_hex);
  // The digest as 64 lower-case hexadecimal digits; call once, after the last record.
  std::string finish();

  std::size_t records() const { return records_; }
  // Some record had the all-zero hash of a file above the hash limit: its content is unknown, so
  // equal digests prove nothing.
  bool any_zero_hash() const { return any_zero_hash_; }

 private:
  hash::Blake3 hasher_;
  std::string pending_;
  std::size_t records_ = 0;
  bool any_zero_hash_ = false;
};

}  // namespace qor::inspect::manager
