// Small UTF-8 text helpers shared across the program.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace qor::text {

// Length of the valid UTF-8 sequence that starts at s[i], or 0 when none does there (at or past
// the end; overlong forms, surrogates and code points above U+10FFFF are invalid).
std::size_t utf8_sequence_length(std::string_view s, std::size_t i);
bool is_valid_utf8(std::string_view bytes);
// Valid UTF-8 holding no NUL byte: text, as the scanners that pass over binary files judge it. One
// pass where the two checks apart would take two.
bool is_utf8_text(std::string_view bytes);

// How many line feeds the bytes hold; sixteen bytes a step where the processor allows.
std::size_t count_line_feeds(std::string_view bytes);

// Strips Unicode white space (the White_Space property) from both ends. Works on raw bytes:
// text that is not valid UTF-8 loses only the white space it really has at its ends.
std::string_view trim_whitespace(std::string_view s);

// The Unicode white space that starts `s` (all of `s` when it holds nothing else).
std::string_view leading_whitespace(std::string_view s);
// The bytes of the one white-space character that starts `s`; 0 when none does.
std::size_t whitespace_char_length(std::string_view s);
// Strips Unicode white space from the end only.
std::string_view trim_trailing_whitespace(std::string_view s);

// The pieces of a text between runs of Unicode white space; none empty.
std::vector<std::string_view> split_whitespace(std::string_view s);

// The longest prefix of at most `max_bytes` bytes that does not split a UTF-8 sequence.
std::string_view truncate_utf8(std::string_view s, std::size_t max_bytes);

// A copy with every invalid UTF-8 sequence replaced by U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);

// Appends the UTF-8 encoding of a code point (the caller has checked it is one).
void append_utf8(std::string& out, std::uint32_t cp);

// The lines of a text without their line feeds, a carriage return just before a line feed
// dropped with it. A last line without a line feed is kept as it is, carriage return included;
// a text that ends in a line feed has no empty line after it. The views point into `text`.
// for_each_line and any_line walk the same lines without building the list.
std::vector<std::string_view> split_lines(std::string_view text);

// `after`, an edit of `before`, with the line ends of what the edit wrote matching `before`'s: when
// the first line of `before` ends in "\r\n", every line feed without a carriage return in the part
// of `after` that differs from `before` (between their common prefix and suffix) gains one. The
// lines the edit left alone keep their bytes. `after` unchanged otherwise.
std::string with_line_ends_of(std::string_view before, std::string_view after);

// The pieces of `text` between the commas that lie outside every bracket pair, each trimmed
// (trim_whitespace), empty ones dropped: "src/**, *.{ts,tsx}" with "{}" gives "src/**" and
// "*.{ts,tsx}". `pairs` lists the brackets as opener-closer pairs ("{}", "()<>[]"); each kind is
// counted on its own, and a closer without an open opener of its kind counts for nothing.
std::vector<std::string> split_top_level_commas(std::string_view text, std::string_view pairs);

// Calls f(line) for every line of split_lines(text), in order, as it walks the text: a walk over
// an output of many megabytes holds no list of its lines. When f returns a bool, false stops the
// walk there.
template <class F>
void for_each_line(std::string_view text, F&& f) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const void* hit = std::memchr(text.data() + pos, '\n', text.size() - pos);
    std::size_t end = hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - text.data()) : text.size();
    const std::size_t next = end + 1;
    if (hit && end > pos && text[end - 1] == '\r') --end;
    const std::string_view line = text.substr(pos, end - pos);
    if constexpr (std::is_same_v<std::invoke_result_t<F&, std::string_view>, bool>) {
      if (!f(line)) return;
    } else {
      f(line);
    }
    pos = next;
  }
}

// Whether pred(line) holds for a line of split_lines(text), asked line by line up to the first
// that does.
template <class F>
bool any_line(std::string_view text, F&& pred) {
  bool found = false;
  for_each_line(text, [&](std::string_view line) -> bool {
    found = static_cast<bool>(pred(line));
    return !found;
  });
  return found;
}

// The ASCII letters A-Z as a-z; every other byte, non-ASCII included, as it is.
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
// A copy with the ASCII letters A-Z turned into a-z; every other byte is kept.
std::string ascii_lower(std::string_view s);

}  // namespace qor::text
