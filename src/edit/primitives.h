// Text primitives of the edit engine that other tools share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qor::edit {

// The byte offset of a 0-based line and column. Lines end at "\n", "\r\n" or a lone "\r"; the
// column is clamped to the line's length; a line past the end gives the text's length.
std::size_t line_col_to_offset(std::string_view text, std::uint32_t line, std::uint32_t column);

}  // namespace qor::edit
