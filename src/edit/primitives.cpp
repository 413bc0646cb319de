#include "edit/primitives.h"

#include <algorithm>

namespace qor::edit {

std::size_t line_col_to_offset(std::string_view text, std::uint32_t line, std::uint32_t column) {
  std::size_t begin = 0;
  for (std::uint32_t l = 0; l < line; ++l) {
    std::size_t end = text.find_first_of("\r\n", begin);
    if (end == std::string_view::npos) return text.size();
    begin = end + (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n' ? 2 : 1);
  }
  std::size_t end = text.find_first_of("\r\n", begin);
  if (end == std::string_view::npos) end = text.size();
  return begin + std::min<std::size_t>(column, end - begin);
}

}  // namespace qor::edit
