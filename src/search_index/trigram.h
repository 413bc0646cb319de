// Trigram keys and next-byte masks: the one extraction rule that indexing file contents and
// planning queries share, so that a query key always names the same bytes as an index key.
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "support/text.h"

namespace qor::search_index {

// ASCII capitals fold to lower case; every other byte, non-ASCII included, stays as it is.
inline constexpr std::uint8_t fold_byte(std::uint8_t b) {
  return static_cast<std::uint8_t>(text::ascii_lower(static_cast<char>(b)));
}

// The key of the three bytes at `p`, each folded.
inline constexpr std::uint32_t trigram_key(const unsigned char* p) {
  return (std::uint32_t{fold_byte(p[0])} << 16) | (std::uint32_t{fold_byte(p[1])} << 8) | fold_byte(p[2]);
}

// The bit a following byte sets in a next-byte mask: the negated byte modulo 8. Upper and lower
// case of an ASCII letter differ by 32, so they set the same bit.
inline constexpr std::uint8_t next_byte_bit(std::uint8_t following) {
  return static_cast<std::uint8_t>(1u << ((8u - (following % 8u)) % 8u));
}

// Calls on_window(key, following byte (0 after the last window), offset) for every window of
// three bytes; nothing for fewer than three bytes.
template <class F>
void for_each_trigram(std::string_view bytes, F&& on_window) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  for (std::size_t i = 0; i + 3 <= n; ++i) {
    on_window(trigram_key(p + i), i + 3 < n ? p[i + 3] : std::uint8_t{0}, i);
  }
}

// The distinct keys of a literal in ascending order, each with the OR of the bits of the bytes that
// follow it inside the literal. A window at the end of the literal, or followed by a zero byte,
// contributes no bit: nothing is known about what follows it in a match.
std::vector<std::pair<std::uint32_t, std::uint8_t>> literal_trigrams(std::string_view bytes);

}  // namespace qor::search_index
