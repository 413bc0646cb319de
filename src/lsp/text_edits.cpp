/*
 * Converts between protocol positions and byte offsets in UTF-8 text, decodes edits from JSON, and
 * applies a list of edits to a text. Everything rests on finding a line by scanning for "\n" and
 * then walking its characters while counting UTF-16 units. Applying edits first turns every range
 * into offsets in the unchanged text, then sorts them and builds the result in one forward pass.
 * Any bad range ends the work with an error before a text is returned.
 */
#include "lsp/text_edits.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "support/json_reader.h"
#include "support/text.h"

namespace qor::lsp::edits {

using nlohmann::json;

namespace {

// A line of `text`: its start offset and its content (without "\n").
struct Line {
  std::size_t start = 0;
  // A view into the scanned text, valid only as long as that text lives.
  std::string_view content;
  bool ends_with_newline = false;
};

// Line `n` of `text`, nothing past the last one (a final "\n" opens no further line).
std::optional<Line> line_at(std::string_view text, std::uint32_t n) {
  std::size_t start = 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    auto nl = text.find('\n', start);
    if (nl == std::string_view::npos) return std::nullopt;
    start = nl + 1;
  }
  if (start >= text.size()) return std::nullopt;
  auto nl = text.find('\n', start);
  Line l;
  l.start = start;
  l.ends_with_newline = nl != std::string_view::npos;
  l.content = text.substr(start, l.ends_with_newline ? nl - start : std::string_view::npos);
  return l;
}

std::size_t line_count(std::string_view text) {
  if (text.empty()) return 0;
  std::size_t n = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  // A last line without "\n" still counts: "a\nb" and "a\nb\n" both have two lines.
  return text.back() == '\n' ? n : n + 1;
}

// Four-byte sequences encode characters above U+FFFF: a surrogate pair. Bytes that are no valid
// sequence count one unit each, as a lossy decoder's replacement character would.
std::uint32_t utf16_units(std::size_t len) { return len == 4 ? 2 : 1; }

std::size_t sequence_length(std::string_view s, std::size_t i) {
  std::size_t len = text::utf8_sequence_length(s, i);
  // Stepping one byte over an invalid sequence keeps the column loops moving; a length of 0 would
  // never end them.
  return len == 0 ? 1 : len;
}

}  // namespace

std::optional<Position> decode_position(const json& v) {
  if (!v.is_object()) return std::nullopt;
  auto line = json_reader::u32_member_or_none(v, "line");
  auto character = json_reader::u32_member_or_none(v, "character");
  if (!line || !character) return std::nullopt;
  return Position{*line, *character};
}

std::optional<Range> decode_range(const json& v) {
  if (!v.is_object()) return std::nullopt;
  auto s = v.find("start");
  auto e = v.find("end");
  if (s == v.end() || e == v.end()) return std::nullopt;
  auto start = decode_position(*s);
  auto end = decode_position(*e);
  if (!start || !end) return std::nullopt;
  return Range{*start, *end};
}

std::optional<TextEdit> decode_text_edit(const json& v) {
  if (!v.is_object()) return std::nullopt;
  auto r = v.find("range");
  auto t = v.find("newText");
  if (r == v.end() || t == v.end() || !t->is_string()) return std::nullopt;
  auto range = decode_range(*r);
  if (!range) return std::nullopt;
  // The annotation's value is dropped, but one that is not a string makes the whole edit
  // malformed.
  if (auto a = v.find("annotationId"); a != v.end() && !a->is_string()) return std::nullopt;
  return TextEdit{*range, t->get<std::string>()};
}

std::optional<std::string_view> line_content(std::string_view text, std::uint32_t n) {
  auto l = line_at(text, n);
  if (!l) return std::nullopt;
  return l->content;
}

std::size_t utf16_column_to_byte(std::string_view content, std::uint32_t character) {
  // 64 bits wide, so adding 2 cannot wrap even when the wanted column is close to the 32-bit
  // limit.
  std::uint64_t units = 0;
  std::size_t i = 0;
  while (i < content.size()) {
    // Take "a", U+1F600, "b": the characters start at columns 0, 1 and 3 and at bytes 0, 1 and 5.
    // Column 3 returns byte 5 here, while column 2 is caught by the check below and returns byte
    // 1.
    if (units >= character) return i;
    std::size_t len = sequence_length(content, i);
    units += utf16_units(len);
    // A column between the two units of one character lands on its start.
    if (units > character) return i;
    i += len;
  }
  return content.size();
}

std::uint32_t byte_to_utf16_column(std::string_view content, std::size_t byte_offset) {
  std::uint32_t units = 0;
  std::size_t i = 0;
  // Counts each character that starts before the offset, so an offset inside a character includes
  // all of it, and one past the end gives the line's full width.
  while (i < content.size() && i < byte_offset) {
    std::size_t len = sequence_length(content, i);
    units += utf16_units(len);
    i += len;
  }
  return units;
}

std::size_t position_to_offset_lenient(std::string_view text, Position pos) {
  auto l = line_at(text, pos.line);
  if (!l) return text.size();
  return l->start + utf16_column_to_byte(l->content, pos.character);
}

tl::expected<std::size_t, LspError> position_to_offset(std::string_view text, Position pos) {
  if (auto l = line_at(text, pos.line)) return l->start + utf16_column_to_byte(l->content, pos.character);
  if (text.empty() && pos.line == 0) return 0;
  if (pos.character == 0 && !text.empty() && text.back() == '\n' && pos.line == line_count(text)) return text.size();
  return tl::unexpected(
      LspError::not_found(fmt::format("line {} is out of bounds for workspace edit", std::uint64_t{pos.line} + 1)));
}

tl::expected<std::string, LspError> apply_text_edits(std::string_view text, const std::vector<TextEdit>& edits) {
  struct Placed {
    std::size_t start, end;
    // Points into `edits`, which outlives this list, so replacement texts are not copied for
    // sorting.
    const std::string* new_text;
  };
  std::vector<Placed> placed;
  placed.reserve(edits.size());
  for (const auto& e : edits) {
    // Both ends are resolved against the original text, so no edit has to allow for the shift
    // caused by another.
    auto start = position_to_offset(text, e.range.start);
    if (!start) return tl::unexpected(start.error());
    auto end = position_to_offset(text, e.range.end);
    if (!end) return tl::unexpected(end.error());
    if (*end < *start || *end > text.size())
      return tl::unexpected(LspError::not_found("workspace edit contained invalid range"));
    placed.push_back({*start, *end, &e.new_text});
  }
  // Stable: insertions at one position keep the order the server gave them, and come before a
  // replacement that starts there.
  std::stable_sort(placed.begin(), placed.end(), [](const Placed& a, const Placed& b) {
    return a.start != b.start ? a.start < b.start : a.end < b.end;
  });
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  for (const auto& p : placed) {
    // Overlapping ranges have no meaning a server could intend: refuse rather than garble.
    if (p.start < at) return tl::unexpected(LspError::not_found("workspace edit contained invalid range"));
    // Copies the untouched text between two edits. With "abcdef", replacing [1,3) by "X" and
    // inserting "Y" at 3 gives "a", "X", nothing, "Y", and then the rest: "aXYdef". Ranges that
    // only touch pass the check above, since start equals `at`.
    out.append(text.substr(at, p.start - at));
    out.append(*p.new_text);
    at = p.end;
  }
  // `at` is never beyond the text's size, as every end was checked, so substr cannot throw; with
  // no edits this copies the whole text.
  out.append(text.substr(at));
  return out;
}

}  // namespace qor::lsp::edits
