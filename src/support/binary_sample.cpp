/*
 * Sorts a sample into text or binary by ordered byte tests, the first match deciding.
 */
#include "support/binary_sample.h"

namespace qor::binary_sample {

bool is_binary(std::string_view s) {
  auto starts = [&](std::string_view p) { return s.substr(0, p.size()) == p; };
  using namespace std::string_view_literals;
  // Must precede the NUL search: UTF-16 and UTF-32 text holds NULs even for plain ASCII letters.
  if (starts("\xEF\xBB\xBF"sv) || starts("\xFF\xFE\x00\x00"sv) || starts("\x00\x00\xFE\xFF"sv) ||
      starts("\xFF\xFE"sv) || starts("\xFE\xFF"sv)) {
    return false;
  }
  if (s.substr(0, 1024).find('\0') != std::string_view::npos) return true;
  return starts("%PDF") || starts("\x89PNG"sv);
}

}  // namespace qor::binary_sample
