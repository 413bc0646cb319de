// Protocol positions inside a text and the text edits of a workspace edit: where a 0-based
// (line, UTF-16 column) lands in the bytes of a UTF-8 text, and a file's edits applied to its text.
//
// Positions count UTF-16 code units, as servers do unless told otherwise; a column that falls
// inside a character's surrogate pair lands on that character's start, so every offset lies on a
// character boundary. Lines end at "\n"; a "\r" before it belongs to the line's content.
//
// Pure text work; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "lsp/jsonrpc.h"

namespace qor::lsp::edits {

struct Position {
  std::uint32_t line = 0;
  std::uint32_t character = 0;
  auto operator<=>(const Position&) const = default;
};
struct Range {
  Position start, end;
};
struct TextEdit {
  Range range;
  std::string new_text;
};

// {"line","character"} with unsigned 32-bit members; nothing for another shape.
std::optional<Position> decode_position(const nlohmann::json& v);
// {"start","end"}; nothing for another shape.
std::optional<Range> decode_range(const nlohmann::json& v);
// {"range","newText"} (an "annotationId" is allowed and ignored); nothing for another shape.
std::optional<TextEdit> decode_text_edit(const nlohmann::json& v);

// Line `n` (0-based) of `text` without its "\n" (a "\r" before it stays); nothing past the last
// line (a final "\n" opens no further line).
std::optional<std::string_view> line_content(std::string_view text, std::uint32_t n);

// The byte offset within one line's content of a UTF-16 column; the content's length when the
// line is shorter.
std::size_t utf16_column_to_byte(std::string_view content, std::uint32_t character);
// The UTF-16 column of a byte offset within one line's content (offset on a character boundary).
std::uint32_t byte_to_utf16_column(std::string_view content, std::size_t byte_offset);

// The offset of a position in `text`; a line past the last one gives the text's length.
std::size_t position_to_offset_lenient(std::string_view text, Position pos);
// The offset of a position in `text` for a workspace edit. The line just past a final "\n" exists
// only at column 0 (an append); every other line past the end fails with NotFound
// "line {} is out of bounds for workspace edit" (1-based).
tl::expected<std::size_t, LspError> position_to_offset(std::string_view text, Position pos);

// Applies one file's edits, all positioned in the original `text`. Edits at one position apply in
// the order given; a range that ends before it starts, ends beyond the text, or overlaps another
// edit fails with NotFound "workspace edit contained invalid range" and nothing is applied.
tl::expected<std::string, LspError> apply_text_edits(std::string_view text, const std::vector<TextEdit>& edits);

}  // namespace qor::lsp::edits
