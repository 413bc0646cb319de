// The vendored BLAKE3 build (C dispatcher plus the x86-64 assembly) gives the reference digests.
// Inputs past one 1024-byte chunk go through the SIMD hash_many paths that blake3_dispatch.c picks
// for this CPU, so a missing or mis-assembled .S file shows up here, not as a wrong content hash
// much later. Long inputs use the official test-vector pattern: byte i is i % 251.

#include <blake3.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

namespace {

struct Blake3Case {
  const char *name;
  std::string input;
  const char *hex;
};

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 251);
  return s;
}

std::string to_hex(const uint8_t *bytes, std::size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 0xf];
  }
  return out;
}

// Hashes `input`, handing it to the hasher in pieces of at most `piece` bytes.
std::string digest(const std::string &input, std::size_t piece) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  for (std::size_t at = 0; at < input.size(); at += piece) {
    blake3_hasher_update(&hasher, input.data() + at, std::min(piece, input.size() - at));
  }
  uint8_t out[BLAKE3_OUT_LEN];
  blake3_hasher_finalize(&hasher, out, BLAKE3_OUT_LEN);
  return to_hex(out, BLAKE3_OUT_LEN);
}

const Blake3Case kCases[] = {
    {"empty", "", "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"},
    {"abc", "abc", "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85"},
    {"one_byte", pattern(1), "2d3adedff11b61f14c886e35afa036736dcd87a74d27b5c1510225d0f592e213"},
    {"one_chunk", pattern(1024), "42214739f095a406f3fc83deb889744ac00df831c10daa55189b5d121c855af7"},
    {"chunk_plus_one", pattern(1025),
     "d00278ae47eb27b34faecf67b4fe263f82d5412916c1ffd97c8cb7fb814b8444"},
    // 100 chunks: several 16-wide (AVX-512) or 8-wide (AVX2) batches plus a ragged tail.
    {"hundred_chunks", pattern(102400),
     "bc3e3d41a1146b069abffad3c0d44860cf664390afce4d9661f7902e7943e085"},
};

class Blake3Test : public ::testing::TestWithParam<Blake3Case> {};

TEST_P(Blake3Test, MatchesReferenceDigest) {
  const Blake3Case &c = GetParam();
  EXPECT_EQ(digest(c.input, c.input.size() + 1), c.hex) << "in one update";
  // Odd piece sizes make updates straddle block (64) and chunk (1024) boundaries.
  EXPECT_EQ(digest(c.input, 1), c.hex) << "byte by byte";
  EXPECT_EQ(digest(c.input, 1000), c.hex) << "in 1000-byte pieces";
}

INSTANTIATE_TEST_SUITE_P(Vectors, Blake3Test, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Blake3Case> &info) {
                           return std::string(info.param.name);
                         });

}  // namespace
