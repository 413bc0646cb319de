// Text primitives of the edit engine that other tools share: byte-range replacement, replacement
// of every occurrence, line and column to offset, the start of an offset's line, the line end of a
// fuzzy line match's replacement, CRLF line ends for new text, and indentation detection.
// They work on texts in memory; offsets, lengths and columns are bytes of UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "fuzzy_match/fuzzy_match.h"
#include "parser/languages.h"
#include "support/error.h"

namespace qor::edit {

// One change of a text: the bytes [start, end) replaced.
struct TextEdit {
  std::size_t start = 0, end = 0;
  std::string replacement;
};

// `text` with bytes [start, end) replaced. invalid_request when the range is reversed, runs past
// the end, or cuts a UTF-8 character at either end.
tl::expected<std::string, error::QorError> replace_byte_range(std::string_view text, std::size_t start,
                                                              std::size_t end, std::string_view replacement);

// Every occurrence of `match` in `text` replaced, left to right (a search resumes after the
// previous occurrence), into `out`; the number replaced.
std::size_t replace_every(std::string_view text, std::string_view match, std::string_view replacement,
                          std::string& out);

// The byte offset of a 0-based line and column. Lines end at "\n", "\r\n" or a lone "\r"; the
// column is clamped to the line's length; a line past the end gives the text's length.
std::size_t line_col_to_offset(std::string_view text, std::uint32_t line, std::uint32_t column);

// The start of the line that holds `offset`: just past the last "\n" before it, or 0.
std::size_t line_start(std::string_view text, std::size_t offset);

// Every line feed of `lf_text` written as "\r\n" (one already there is kept as it is), for new
// text going into a file whose lines end that way.
std::string with_crlf(std::string_view lf_text);

// A line-window match (passes 2 to 4) spans its last line's "\n": a replacement that lacks one
// gets it back, so the next line is not joined onto it. Exact matches and empty replacements
// (deletions) are left as they are.
std::string adjust_replacement_line_end(std::string_view haystack, std::string_view replacement,
                                        const fuzzy_match::FuzzyMatch& match);

struct IndentStyle {
  enum class Kind { Tabs, Spaces };
  Kind kind = Kind::Spaces;
  std::uint8_t width = 4;  // Spaces only, 1..8

  static IndentStyle tabs() { return {Kind::Tabs, 0}; }
  static IndentStyle spaces(std::uint8_t w) { return {Kind::Spaces, w}; }
  bool operator==(const IndentStyle&) const = default;
};

// The indentation most of the text's indented lines use; the language's default when there are
// none or tabs and spaces are evenly split.
IndentStyle detect_indent_style(std::string_view text, parser::LangId lang);

// One level of indentation: "\t", or `width` spaces.
std::string indent_unit(IndentStyle style);

}  // namespace qor::edit
