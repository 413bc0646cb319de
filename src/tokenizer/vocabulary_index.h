// The two lookups of byte strings into vocabulary ids: the text index over the entries that are
// UTF-8 on their own, and the byte index over the rest. Both are built once, on first use, with
// their final capacity, and are read-only afterwards.
#pragma once

#include <cstdint>
#include <string_view>

namespace qor::tokenizer::claude {

// Greater than every id: "no entry".
inline constexpr std::uint32_t no_id = 0xFFFF'FFFF;

// The id of a whole text or piece: the text index alone.
std::uint32_t text_id(std::string_view bytes);

// The id of any byte string met while merging: the text index, else the byte index. Strings of
// two bytes, which every merge starts from, are answered from a table of all 65,536 built once.
std::uint32_t any_id(std::string_view bytes);

}  // namespace qor::tokenizer::claude
