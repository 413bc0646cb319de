// The byte-pair vocabulary, generated at build time from the pinned vocabulary file
// (generate_tables.cpp checks its fixed rows). Every entry has a unique id from 5 to 64,999; the
// id is also its merge priority, lower merging first. Row order carries no meaning.
//
// An entry's bytes are `vocabulary_bytes[offset, offset + length)`: offsets instead of pointers
// keep the tables free of load-time relocations, which every start of the process would pay for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qor::tokenizer::claude {

struct VocabularyEntry {
  std::uint32_t offset;
  std::uint32_t length;
  std::uint32_t id;
};

inline constexpr std::size_t vocabulary_table_size = 64'241;
inline constexpr std::size_t byte_vocabulary_table_size = 754;
// No entry is longer: a longer byte string never needs a lookup.
inline constexpr std::size_t longest_entry = 1'024;

extern const char vocabulary_bytes[];
// Entries whose bytes are valid UTF-8 on their own (the 128 ASCII bytes among them).
extern const VocabularyEntry vocabulary_table[vocabulary_table_size];
// Pieces of multi-byte characters, and the byte-order mark EF BB BF.
extern const VocabularyEntry byte_vocabulary_table[byte_vocabulary_table_size];

inline std::string_view entry_bytes(const VocabularyEntry& e) { return {vocabulary_bytes + e.offset, e.length}; }

}  // namespace qor::tokenizer::claude
