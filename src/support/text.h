// Small UTF-8 text helpers shared across the program.
#pragma once

#include <string>
#include <string_view>

namespace qor::text {

// Length of the valid UTF-8 sequence that starts at s[i], or 0 when none does there (overlong
// forms, surrogates and code points above U+10FFFF are invalid).
std::size_t utf8_sequence_length(std::string_view s, std::size_t i);
bool is_valid_utf8(std::string_view bytes);

// Strips Unicode white space (the White_Space property) from both ends. Works on raw bytes:
// text that is not valid UTF-8 loses only the white space it really has at its ends.
std::string_view trim_whitespace(std::string_view s);

// The longest prefix of at most `max_bytes` bytes that does not split a UTF-8 sequence.
std::string_view truncate_utf8(std::string_view s, std::size_t max_bytes);

// A copy with every invalid UTF-8 sequence replaced by U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);

// Calls f(line) for every line of `text`: split at "\n", one "\r" before it dropped, and no empty
// line after a final "\n" (so "" has no lines and "a\n" has one).
template <class F>
void for_each_line(std::string_view text, F&& f) {
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    f(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

}  // namespace qor::text
