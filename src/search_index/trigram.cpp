/*
 * Turns a literal into distinct trigram keys by listing its windows, sorting them so that equal
 * keys are neighbours, and merging each run.
 */
#include "search_index/trigram.h"

#include <algorithm>

namespace qor::search_index {

std::vector<std::pair<std::uint32_t, std::uint8_t>> literal_trigrams(std::string_view bytes) {
  std::vector<std::pair<std::uint32_t, std::uint8_t>> windows;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  for (std::size_t i = 0; i + 3 <= bytes.size(); ++i) {
    const bool has_next = i + 3 < bytes.size() && p[i + 3] != 0;
    windows.emplace_back(trigram_key(p + i), has_next ? next_byte_bit(p[i + 3]) : 0);
  }
  std::sort(windows.begin(), windows.end());
  std::vector<std::pair<std::uint32_t, std::uint8_t>> out;
  for (const auto& [key, bit] : windows) {
    // In "abcabcd", "abc" is followed by a and d, so its bits 128 and 16 merge to 144.
    if (!out.empty() && out.back().first == key) {
      out.back().second |= bit;
    } else {
      out.emplace_back(key, bit);
    }
  }
  return out;
}

}  // namespace qor::search_index
