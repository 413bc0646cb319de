/*
 * Works on text in memory by byte offset: replaces ranges and repeated matches, turns lines and
 * columns into offsets, fits line ends and finds the indentation in use. The functions share no
 * state. Only replace_byte_range reports errors; the two offset functions clamp a position outside
 * the text. detect_indent_style counts indented lines, with a default per language to fall back
 * on, and indent_unit turns its result into characters.
 */
#include "edit/primitives.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

namespace qor::edit {
namespace {

// UTF-8 continuation bytes have the form 10xxxxxx, so an offset that lands on one cuts a
// character, as offset 1 of the two-byte "é" does.
bool inside_char(std::string_view text, std::size_t at) {
  return at > 0 && at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80;
}

IndentStyle language_default(parser::LangId lang) {
  using parser::LangId;
  switch (lang) {
    case LangId::Go:
      return IndentStyle::tabs();
    case LangId::TypeScript:
    case LangId::Tsx:
    case LangId::JavaScript:
    case LangId::Html:
    case LangId::Scss:
    case LangId::Vue:
    case LangId::Json:
    case LangId::Scala:
    case LangId::Ruby:
    case LangId::Lua:
    case LangId::Yaml:
      return IndentStyle::spaces(2);
    default:
      return IndentStyle::spaces(4);
  }
}

// A language whose comments open with "/*": the lines inside such a comment are laid out for the
// comment (" * " under "/**"), not at the code's indentation.
bool has_block_comments(parser::LangId lang) {
  using parser::LangId;
  switch (lang) {
    case LangId::Python:
    case LangId::Bash:
    case LangId::Html:
    case LangId::Markdown:
    case LangId::Json:
    case LangId::Ruby:
    case LangId::Lua:
    case LangId::Perl:
    case LangId::Yaml:
    case LangId::Zig:
      return false;
    default:
      return true;
  }
}

}  // namespace

tl::expected<std::string, error::QorError> replace_byte_range(std::string_view text, std::size_t start,
                                                              std::size_t end, std::string_view replacement) {
  auto fail = [&](std::string message) { return tl::unexpected(error::QorError(error::InvalidRequest{std::move(message)})); };
  // The first two checks together put start within the text as well, so the size arithmetic below
  // cannot wrap and substr cannot throw. An empty range (start == end) passes and makes an
  // insertion.
  if (start > end) return fail(fmt::format("invalid byte range [{}..{}): start must be <= end", start, end));
  if (end > text.size())
    return fail(fmt::format("invalid byte range [{}..{}): end exceeds source length {}", start, end, text.size()));
  if (inside_char(text, start))
    return fail(fmt::format("invalid byte range [{}..{}): start is not a char boundary", start, end));
  if (inside_char(text, end))
    return fail(fmt::format("invalid byte range [{}..{}): end is not a char boundary", start, end));
  std::string out;
  out.reserve(text.size() - (end - start) + replacement.size());
  out.append(text.substr(0, start)).append(replacement).append(text.substr(end));
  return out;
}

// `match` must hold at least one byte, since the search moves on by its length. `out` must not own
// the bytes of any of the three views: it is cleared before they are read.
std::size_t replace_every(std::string_view text, std::string_view match, std::string_view replacement,
                          std::string& out) {
  std::size_t count = 0, from = 0;
  out.clear();
  for (std::size_t at = text.find(match); at != std::string_view::npos; at = text.find(match, from)) {
    // With "aaa", match "aa" and replacement "b", the match at 0 moves `from` to 2, nothing more
    // is found, and the tail makes "ba" with a count of 1.
    out.append(text.substr(from, at - from)).append(replacement);
    from = at + match.size();
    ++count;
  }
  out.append(text.substr(from));
  return count;
}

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

std::size_t line_start(std::string_view text, std::size_t offset) {
  // An offset on a "\n" still belongs to the line it ends: in "ab\ncd", offset 2 gives 0 and
  // offset 3 gives 3.
  const std::size_t nl = text.substr(0, std::min(offset, text.size())).rfind('\n');
  return nl == std::string_view::npos ? 0 : nl + 1;
}

std::string with_crlf(std::string_view lf_text) {
  std::string out;
  out.reserve(lf_text.size() + lf_text.size() / 16);
  for (std::size_t i = 0; i < lf_text.size(); ++i) {
    // Drops the "\r" of a pair, as the "\n" after it writes its own; otherwise "\r\n" would become
    // "\r\r\n".
    if (lf_text[i] == '\r' && i + 1 < lf_text.size() && lf_text[i + 1] == '\n') continue;
    if (lf_text[i] == '\n') out += '\r';
    out += lf_text[i];
  }
  return out;
}

std::string adjust_replacement_line_end(std::string_view haystack, std::string_view replacement,
                                        const fuzzy_match::FuzzyMatch& match) {
  const std::size_t end = match.start + match.len;
  const bool line_window = match.pass >= 2 && match.pass <= 4;
  if (line_window && end > 0 && end <= haystack.size() && haystack[end - 1] == '\n' && !replacement.empty() &&
      replacement.back() != '\n')
    return std::string(replacement) + "\n";
  return std::string(replacement);
}

IndentStyle detect_indent_style(std::string_view text, parser::LangId lang) {
  std::size_t tab_lines = 0, space_lines = 0;
  std::array<std::size_t, 9> widths{};  // widths[w]: space-indented lines with w leading spaces
  const bool block_comments = has_block_comments(lang);
  bool in_comment = false;
  for (std::string_view line : fuzzy_match::split_lines(text)) {
    if (line.empty()) continue;
    if (in_comment) {
      in_comment = line.find("*/") == std::string_view::npos;
      continue;
    }
    if (block_comments) {
      // Only a comment that opens a line is seen: "/*" inside a string must not hide code.
      const std::size_t first = line.find_first_not_of(" \t");
      if (first != std::string_view::npos && line.substr(first, 2) == "/*")
        in_comment = line.find("*/", first + 2) == std::string_view::npos;
    }
    if (line.front() == '\t') {
      ++tab_lines;
    } else if (line.front() == ' ') {
      ++space_lines;
      std::size_t w = line.find_first_not_of(' ');
      if (w == std::string_view::npos) w = line.size();
      // Deeper lines count toward the majority of spaces but not toward the unit's width.
      if (w >= 1 && w <= 8) ++widths[w];
    }
  }
  const std::size_t total = tab_lines + space_lines;
  if (total == 0) return language_default(lang);
  // Rounds down: of 5 indented lines, 3 are a majority; 4 lines split 2 and 2 pass neither test
  // and get the default.
  const std::size_t half = total / 2;
  if (tab_lines > half) return IndentStyle::tabs();
  if (space_lines <= half) return language_default(lang);

  std::size_t w0 = 0;
  for (std::size_t w = 1; w <= 8 && !w0; ++w)
    if (widths[w]) w0 = w;
  if (!w0) return IndentStyle::spaces(4);
  bool all_multiples = true, all_even = true;
  for (std::size_t w = 1; w <= 8; ++w) {
    if (!widths[w]) continue;
    all_multiples = all_multiples && w % w0 == 0;
    all_even = all_even && w % 2 == 0;
  }
  // Widths 4 and 8 give 4. Widths 4 and 6 are not all multiples of 4 but are all even, so they
  // give 2. Widths 3 and 4 pass neither test and give the smallest, 3.
  if (all_multiples) return IndentStyle::spaces(static_cast<std::uint8_t>(w0));
  if (all_even) return IndentStyle::spaces(2);
  return IndentStyle::spaces(static_cast<std::uint8_t>(w0));
}

std::string indent_unit(IndentStyle style) {
  if (style.kind == IndentStyle::Kind::Tabs) return "\t";
  return std::string(style.width, ' ');
}

}  // namespace qor::edit
