/*
 * Byte-level text helpers: UTF-8 checking and encoding, whitespace trimming and splitting, line
 * ends and comma lists. utf8_sequence_length judges a single sequence, and both check_utf8 and
 * to_utf8_lossy step through text with it. The whitespace functions share leading_space_len and
 * trailing_space_len, which return the byte length of one space or 0, so callers loop until 0.
 * Functions that return string_view give views into their argument, which must outlive them.
 */
#include "support/text.h"

#include <cstdint>
#include <cstring>

#include <algorithm>
#include <array>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace qor::text {

std::size_t count_line_feeds(std::string_view s) {
  std::size_t n = 0;
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i feed = _mm_set1_epi8('\n');
  while (s.size() - i >= 16) {
    // Each byte lane counts up to 255 feeds before the lanes are summed.
    const std::size_t rounds = std::min<std::size_t>((s.size() - i) / 16, 255);
    __m128i lanes = _mm_setzero_si128();
    for (std::size_t r = 0; r < rounds; ++r, i += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
      // A match compares as 0xFF, which is -1, so subtracting it adds one to that lane. A 256th
      // round could wrap a lane back to 0.
      lanes = _mm_sub_epi8(lanes, _mm_cmpeq_epi8(v, feed));
    }
    // Sums the lanes in two groups of eight, one per 64-bit half. Each sum is at most 8 * 255 =
    // 2040, so the low 16 bits of the upper half, word 4, hold it whole.
    const __m128i sums = _mm_sad_epu8(lanes, _mm_setzero_si128());
    n += static_cast<std::size_t>(_mm_cvtsi128_si32(sums)) + static_cast<std::size_t>(_mm_extract_epi16(sums, 4));
  }
#endif
  // Counts the last bytes, fewer than 16 after the vector loop, or the whole text where SSE2 is
  // absent.
  for (; i < s.size(); ++i) n += s[i] == '\n';
  return n;
}

namespace {

// UTF-8 encodings of the non-ASCII White_Space code points.
constexpr std::array<std::string_view, 19> kWideSpaces = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};

// The range from tab to carriage return also takes in line feed, vertical tab and form feed.
bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::size_t leading_space_len(std::string_view s) {
  if (s.empty()) return 0;
  if (is_ascii_space(s.front())) return 1;
  // Every wide space starts with a byte above 0x7F; the usual ASCII text needs no table scan.
  if (static_cast<unsigned char>(s.front()) < 0x80) return 0;
  // Only four lead bytes begin a wide space, and after 0xE2 only 0x80 and 0x81: symbols such as
  // check marks and arrows skip the table.
  const unsigned char lead = static_cast<unsigned char>(s.front());
  if (lead != 0xC2 && lead != 0xE1 && lead != 0xE2 && lead != 0xE3) return 0;
  if (lead == 0xE2 && s.size() > 1 && s[1] != '\x80' && s[1] != '\x81') return 0;
  for (auto w : kWideSpaces) {
    // substr stops at the end of the text, so a sequence cut short simply fails to match.
    if (s.substr(0, w.size()) == w) return w.size();
  }
  return 0;
}

std::size_t trailing_space_len(std::string_view s) {
  if (s.empty()) return 0;
  if (is_ascii_space(s.back())) return 1;
  // The last byte of a wide space is a continuation byte, so the lead-byte shortcuts of
  // leading_space_len do not apply here.
  if (static_cast<unsigned char>(s.back()) < 0x80) return 0;
  for (auto w : kWideSpaces) {
    // The size test must come first, or the subtraction would wrap for a text shorter than the
    // encoding.
    if (s.size() >= w.size() && s.substr(s.size() - w.size()) == w) return w.size();
  }
  return 0;
}

}  // namespace

// Returns 0 for anything that is not a complete, valid sequence at `i`. For E2 82 AC the lead
// gives n = 3 and cp = 2, then cp becomes 130 and 0x20AC, which passes the range test, so the
// result is 3.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
  // Callers step past an empty match at the end of a text, where no sequence starts.
  if (i >= s.size()) return 0;
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  std::size_t n;
  unsigned min;
  unsigned cp;
  if ((c & 0xE0) == 0xC0) { n = 2; min = 0x80; cp = c & 0x1F; }
  else if ((c & 0xF0) == 0xE0) { n = 3; min = 0x800; cp = c & 0x0F; }
  else if ((c & 0xF8) == 0xF0) { n = 4; min = 0x10000; cp = c & 0x07; }
  else return 0;
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // `min` refuses overlong forms: C0 80 decodes to 0, below the 0x80 that two bytes must reach.
  // Surrogates and values above 0x10FFFF are refused as well.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}
namespace {

// Whether any of the eight bytes is zero (the classic word trick: exact, not a heuristic).
bool has_zero_byte(std::uint64_t w) { return ((w - 0x0101010101010101ull) & ~w & 0x8080808080808080ull) != 0; }

#if defined(__x86_64__)
// Skips 64-byte blocks of plain ASCII from `i` (with kRefuseNul, also free of NUL) and returns
// where the first other block starts; the caller's narrower loops take it from there.
template <bool kRefuseNul>
__attribute__((target("avx2"))) std::size_t skip_ascii_blocks_avx2(std::string_view bytes, std::size_t i) {
  const __m256i zero = _mm256_setzero_si256();
  for (; i + 64 <= bytes.size(); i += 64) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes.data() + i));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes.data() + i + 32));
    if constexpr (kRefuseNul) {
      // As signed bytes, exactly ASCII without NUL is above zero: one compare checks both.
      if (_mm256_movemask_epi8(_mm256_and_si256(_mm256_cmpgt_epi8(a, zero), _mm256_cmpgt_epi8(b, zero))) != -1) break;
    } else {
      // The mask collects the top bit of each byte, which is set exactly for non-ASCII bytes.
      if (_mm256_movemask_epi8(_mm256_or_si256(a, b)) != 0) break;
    }
  }
  return i;
}

// Asked once at start-up. The AVX2 function may run only when this is true, as the rest of the
// file is not compiled for that instruction set.
const bool g_has_avx2 = __builtin_cpu_supports("avx2");
#endif

// Tries the widest ASCII steps first and falls to narrower ones, then checks one character and
// starts over, so a long ASCII run after an accented letter is fast again. With kRefuseNul a NUL
// byte also fails the text.
template <bool kRefuseNul>
bool check_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
#if defined(__x86_64__)
    if (g_has_avx2) i = skip_ascii_blocks_avx2<kRefuseNul>(bytes, i);
#endif
    // ASCII runs, the bulk of source text, are checked 32 bytes at a time, then eight.
#if defined(__SSE2__)
    while (i + 32 <= bytes.size()) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes.data() + i));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes.data() + i + 16));
      // A block with a non-ASCII byte is left before the NUL test; the narrower steps below go
      // over it again and find any NUL there.
      if (_mm_movemask_epi8(_mm_or_si128(a, b)) != 0) break;
      if constexpr (kRefuseNul) {
        const __m128i zero = _mm_setzero_si128();
        if (_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(a, zero), _mm_cmpeq_epi8(b, zero))) != 0) return false;
      }
      i += 32;
    }
#endif
    while (i + 32 <= bytes.size()) {
      std::uint64_t w[4];
      std::memcpy(w, bytes.data() + i, 32);
      if ((w[0] | w[1] | w[2] | w[3]) & 0x8080808080808080ull) break;
      if constexpr (kRefuseNul) {
        if (has_zero_byte(w[0]) || has_zero_byte(w[1]) || has_zero_byte(w[2]) || has_zero_byte(w[3])) return false;
      }
      i += 32;
    }
    while (i + 8 <= bytes.size()) {
      std::uint64_t word;
      // memcpy reads the eight bytes without needing them to be aligned.
      std::memcpy(&word, bytes.data() + i, 8);
      if (word & 0x8080808080808080ull) break;
      if constexpr (kRefuseNul) {
        if (has_zero_byte(word)) return false;
      }
      i += 8;
    }
    if (i >= bytes.size()) break;
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      if (kRefuseNul && bytes[i] == '\0') return false;
      ++i;
      continue;
    }
    std::size_t n = utf8_sequence_length(bytes, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) { return check_utf8<false>(bytes); }

bool is_utf8_text(std::string_view bytes) { return check_utf8<true>(bytes); }

std::vector<std::string_view> split_whitespace(std::string_view s) {
  std::vector<std::string_view> pieces;
  std::size_t i = 0;
  std::size_t start = 0;
  while (i < s.size()) {
    if (std::size_t n = leading_space_len(s.substr(i))) {
      // Runs of spaces give no empty pieces, since start equals i after each one. In " a  b" the
      // pieces are a and b.
      if (i > start) pieces.push_back(s.substr(start, i - start));
      i += n;
      start = i;
    } else {
      // Stepping by single bytes cannot find a space inside a valid character, because all the
      // wide spaces begin with a lead byte, not a continuation byte.
      ++i;
    }
  }
  if (i > start) pieces.push_back(s.substr(start, i - start));
  return pieces;
}

std::string_view trim_whitespace(std::string_view s) {
  while (std::size_t n = leading_space_len(s)) s.remove_prefix(n);
  while (std::size_t n = trailing_space_len(s)) s.remove_suffix(n);
  return s;
}

std::size_t whitespace_char_length(std::string_view s) { return leading_space_len(s); }

std::string_view trim_trailing_whitespace(std::string_view s) {
  while (std::size_t n = trailing_space_len(s)) s.remove_suffix(n);
  return s;
}

std::string_view leading_whitespace(std::string_view s) {
  std::size_t len = 0;
  while (std::size_t n = leading_space_len(s.substr(len))) len += n;
  return s.substr(0, len);
}

std::string_view truncate_utf8(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  // s[end] is the first byte dropped, and it exists because the text is longer than the limit. For
  // 61 C3 A9 and a limit of 2, s[2] is a continuation byte, so the cut moves back to 1 and leaves
  // 61.
  std::size_t end = max_bytes;
  // Step back over continuation bytes so the cut falls on a sequence boundary.
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

std::string to_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t n = utf8_sequence_length(bytes, i);
    if (n == 0) {
      // Each bad byte gets its own U+FFFD, so E2 82 followed by x gives two of them and then x.
      // The result can outgrow the reserved size.
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  for_each_line(text, [&](std::string_view line) { lines.push_back(line); });
  return lines;
}

// Only the first line feed of `before` decides: unless a carriage return precedes it, `after`
// comes back unchanged. Otherwise the common prefix and suffix are copied as they are and bare
// line feeds between them gain a carriage return. With before "a\r\nb\r\n" and after
// "a\r\nX\nb\r\n", prefix and suffix are 3 bytes each and the middle "X\n" becomes "X\r\n".
std::string with_line_ends_of(std::string_view before, std::string_view after) {
  const std::size_t first = before.find('\n');
  if (first == std::string_view::npos || first == 0 || before[first - 1] != '\r') return std::string(after);
  std::size_t prefix = 0;
  const std::size_t shorter = std::min(before.size(), after.size());
  while (prefix < shorter && before[prefix] == after[prefix]) ++prefix;
  // Limited to what the prefix left over, so the two never overlap when the text repeats itself.
  std::size_t suffix = 0;
  while (suffix < shorter - prefix && before[before.size() - 1 - suffix] == after[after.size() - 1 - suffix]) ++suffix;
  // A line feed that opens the common suffix ends a line the edit wrote.
  if (suffix > 0 && after[after.size() - suffix] == '\n') --suffix;
  std::string out(after.substr(0, prefix));
  out.reserve(after.size() + 16);
  for (std::size_t i = prefix; i < after.size() - suffix; ++i) {
    if (after[i] == '\n' && (i == 0 || after[i - 1] != '\r')) out += '\r';
    out += after[i];
  }
  out += after.substr(after.size() - suffix);
  return out;
}

// `pairs` lists each opening bracket followed by its closing one, as in "()[]". A comma splits
// only while no kind is open: with "()", the text "a, f(b, c), d" gives a, f(b, c) and d. Pieces
// are trimmed, and empty ones are dropped.
std::vector<std::string> split_top_level_commas(std::string_view text, std::string_view pairs) {
  std::vector<std::string> out;
  std::vector<std::size_t> open(pairs.size() / 2, 0);  // per bracket kind
  std::size_t start = 0;
  auto flush = [&](std::size_t end) {
    const std::string_view piece = trim_whitespace(text.substr(start, end - start));
    if (!piece.empty()) out.emplace_back(piece);
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    bool bracket = false;
    for (std::size_t k = 0; k < open.size(); ++k) {
      if (c == pairs[2 * k]) {
        ++open[k];
      } else if (c == pairs[2 * k + 1]) {
        // A closing bracket with no opening one is ignored; taking it off 0 would wrap the count
        // and stop all later splits.
        if (open[k] > 0) --open[k];
      } else {
        continue;
      }
      bracket = true;
      break;
    }
    if (bracket || c != ',') continue;
    if (std::all_of(open.begin(), open.end(), [](std::size_t n) { return n == 0; })) {
      flush(i);
      start = i + 1;
    }
  }
  flush(text.size());
  return out;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// Does not check cp: the caller must keep out surrogates and values above 0x10FFFF. Each further
// byte carries six bits, so 0xE9 becomes 0xC0 | 3 and 0x80 | 0x29, that is C3 A9.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace qor::text
