/*
 * Searches by testing two chosen bytes of the needle at a candidate start and comparing the whole
 * needle only where both fit. The constructor picks the two positions from the rank table and
 * prepares their case masks; find then settles empty and too long needles, hands a plain single
 * byte to memchr, and otherwise scans in blocks where SSE2 is available. find_scalar takes the
 * starts too near the end for a block, or the whole scan without SSE2. Candidates are tried in
 * rising order, so the first hit is the answer.
 */
#include "lexical/literal_finder.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qor::lexical {

namespace {

// How common each byte is in source text and prose, as a rank: 0 the rarest, 255 the most common
// (the space). Counted once over a mix of C, C++, Python and other sources.
constexpr std::uint8_t kByteRank[256] = {
      0,   1,   2,   3,   4,   5,   6,   7,   8, 244, 247,   9,  70,  10,  11,  12,
     13,  14,  15,  16,  17,  18,  19,  20,  21,  22,  23,  24,  25,  26,  27,  28,
    255, 177, 224, 188, 135, 168, 197, 220, 234, 235, 223, 181, 237, 231, 226, 204,
    215, 207, 202, 186, 180, 174, 191, 167, 189, 169, 218, 232, 190, 227, 217, 164,
    166, 214, 184, 209, 199, 222, 196, 185, 183, 210, 148, 176, 208, 198, 213, 203,
    205, 165, 206, 212, 219, 193, 178, 173, 175, 172, 159, 194, 187, 192, 141, 246,
    171, 248, 229, 243, 241, 254, 238, 230, 233, 249, 170, 228, 242, 236, 250, 245,
    240, 195, 251, 252, 253, 239, 225, 211, 216, 221, 179, 201, 182, 200, 161,  29,
    157, 142, 146, 125, 153, 123,  97, 110, 140, 107, 131, 144, 134, 105,  87, 118,
    126,  85,  82, 115, 133, 139, 124, 109, 143, 111, 130,  92, 152, 150, 116,  94,
    127, 117,  83,  84, 138, 112, 104, 119, 132, 106, 100,  88, 120, 103, 114, 113,
    147,  90,  98, 108, 137,  86,  95,  91, 151,  96, 101, 122, 149, 121,  89,  99,
     30,  31,  80,  78,  68,  69,  63,  32,  64,  33,  66,  65,  34,  35,  75,  71,
     81,  77,  36,  37,  38,  39,  40,  74,  72,  73,  41,  42,  43,  44,  45,  46,
     79,  76,  93, 156, 154, 160, 158, 155, 145, 128, 129, 162, 163, 136,  47, 102,
     67,  48,  49,  50,  51,  52,  53,  54,  55,  56,  57,  58,  59,  60,  61,  62
};

bool is_lower_letter(unsigned char c) { return c >= 'a' && c <= 'z'; }

// Bytes from 0x80 up pass unchanged, so the parts of multi-byte UTF-8 characters must match
// exactly.
unsigned char fold_ascii(unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c; }

}  // namespace

LiteralFinder::LiteralFinder(std::string_view needle, bool ignore_ascii_case)
    : needle_(needle), fold_(ignore_ascii_case) {
  // The positions stay 0 for an empty needle; find answers that case before it uses them.
  if (needle_.empty()) return;
  // A folded letter is as common as both of its cases together: the more common one stands for it.
  auto rank = [&](unsigned char c) {
    if (fold_ && is_lower_letter(c)) return std::max(kByteRank[c], kByteRank[c - 32]);
    return kByteRank[c];
  };
  std::size_t best = 0;
  for (std::size_t i = 1; i < needle_.size(); ++i) {
    if (rank(static_cast<unsigned char>(needle_[i])) < rank(static_cast<unsigned char>(needle_[best]))) best = i;
  }
  // The second choice must start at another position than the best, or nothing could displace it.
  // For ranks 9, 7, 2, 8, best is 2 and second moves from 0 to 1, giving pos1_ = 1 and pos2_ = 2.
  // A needle of one byte uses position 0 for both.
  std::size_t second = best == 0 && needle_.size() > 1 ? 1 : 0;
  for (std::size_t i = 0; i < needle_.size(); ++i) {
    if (i != best && rank(static_cast<unsigned char>(needle_[i])) < rank(static_cast<unsigned char>(needle_[second]))) {
      second = i;
    }
  }
  pos1_ = std::min(best, second);
  pos2_ = std::max(best, second);
  byte1_ = static_cast<unsigned char>(needle_[pos1_]);
  byte2_ = static_cast<unsigned char>(needle_[pos2_]);
  // Setting 0x20 maps "K" to "k" and leaves "k" alone. Other bytes need a zero mask: "_" (0x5F) in
  // the text would become 0x7F and its matches would be lost.
  fold1_ = fold_ && is_lower_letter(byte1_) ? 0x20 : 0;
  fold2_ = fold_ && is_lower_letter(byte2_) ? 0x20 : 0;
}

// Reads as many bytes as the needle has, so the caller must know that the needle fits at this
// place. When folding, just the text is lowered, as the needle already is.
bool LiteralFinder::equal_at(const char* at) const {
  if (!fold_) return std::memcmp(at, needle_.data(), needle_.size()) == 0;
  for (std::size_t i = 0; i < needle_.size(); ++i) {
    if (fold_ascii(static_cast<unsigned char>(at[i])) != static_cast<unsigned char>(needle_[i])) return false;
  }
  return true;
}

std::size_t LiteralFinder::find_scalar(std::string_view text, std::size_t from) const {
  const std::size_t n = needle_.size();
  const char* base = text.data();
  for (std::size_t h = from; h + n <= text.size(); ++h) {
    if ((static_cast<unsigned char>(base[h + pos1_]) | fold1_) == byte1_ &&
        (static_cast<unsigned char>(base[h + pos2_]) | fold2_) == byte2_ && equal_at(base + h)) {
      return h;
    }
  }
  return std::string_view::npos;
}

std::size_t LiteralFinder::find(std::string_view text, std::size_t from) const {
  const std::size_t n = needle_.size();
  if (n == 0) return from <= text.size() ? from : std::string_view::npos;
  // The first test keeps the subtraction from wrapping below zero, and the second does the same
  // for last_start further down.
  if (from > text.size() || text.size() - from < n) return std::string_view::npos;
  const char* base = text.data();
  // A letter under folding has two byte values to look for, which memchr cannot do, so it goes on
  // to the general scan.
  if (n == 1 && !fold1_) {
    const void* hit = std::memchr(base + from, byte1_, text.size() - from);
    return hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - base) : std::string_view::npos;
  }
#if defined(__SSE2__)
  // Blocks of sixteen candidate starts while both compared bytes of the last start lie in the text.
  const __m128i want1 = _mm_set1_epi8(static_cast<char>(byte1_));
  const __m128i want2 = _mm_set1_epi8(static_cast<char>(byte2_));
  const __m128i set1 = _mm_set1_epi8(static_cast<char>(fold1_));
  const __m128i set2 = _mm_set1_epi8(static_cast<char>(fold2_));
  const std::size_t last_start = text.size() - n;  // the last start at which the needle fits
  std::size_t h = from;
  // Both positions are below n, so the last byte loaded is at most last_start + n - 1, the end of
  // the text. With 100 bytes and a needle of 4, last_start is 96, blocks start at 0, 16 and so on
  // to 80, and start 96 is left over.
  while (h + 15 <= last_start) {
    const __m128i a = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(base + h + pos1_)), set1);
    const __m128i b = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(base + h + pos2_)), set2);
    // Bit k is set when both bytes fit the start h + k.
    unsigned mask = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, want1), _mm_cmpeq_epi8(b, want2))));
    while (mask != 0) {
      // The lowest set bit is the earliest start. The loop condition matters here, as
      // __builtin_ctz is undefined for 0.
      const std::size_t at = h + static_cast<std::size_t>(__builtin_ctz(mask));
      if (equal_at(base + at)) return at;
      // Clears the lowest set bit, 10100 becoming 10000 in binary, to move on to the next
      // candidate.
      mask &= mask - 1;
    }
    h += 16;
  }
  // At most fifteen starts remain, and h already lies past those the blocks ruled out.
  return find_scalar(text, h);
#else
  return find_scalar(text, from);
#endif
}

}  // namespace qor::lexical
