/*
 * Checks how protocol positions and edits turn into bytes of UTF-8 text. The tests build on each
 * other: first a column within one line, then a line and column within a text, then whole lists of
 * edits. Tables feed the parameterized tests, and each row's name becomes part of the test's name,
 * so it must be unique and hold only letters, digits and underscores.
 */
#include "lsp/text_edits.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qor::lsp::edits {
namespace {

// The content is a single line; `character` counts UTF-16 units and `byte` is the expected offset
// in UTF-8.
struct ColumnCase {
  const char* name;
  std::string content;
  std::uint32_t character;
  std::size_t byte;
};

// "ñ" is two bytes and one unit, "😀" four bytes and two units.
const ColumnCase kColumns[] = {
    {"ascii", "abc", 2, 2},
    {"two_byte_letter", "ñame", 1, 2},
    {"astral_after", "😀x", 2, 4},
    {"inside_surrogate_pair", "😀x", 1, 0},
    {"past_end", "ab", 9, 2},
    {"cr_is_content", "ab\r", 9, 3},
};

class ColumnTest : public ::testing::TestWithParam<ColumnCase> {};

// A column inside a surrogate pair goes back to the start of its character, so unit 1 of "😀x"
// gives byte 0. A column past the end stops at the line's length, where \r still counts: "ab\r"
// gives 3.
TEST_P(ColumnTest, Utf16ColumnLandsOnACharacterBoundary) {
  const auto& c = GetParam();
  EXPECT_EQ(utf16_column_to_byte(c.content, c.character), c.byte);
}

INSTANTIATE_TEST_SUITE_P(Columns, ColumnTest, ::testing::ValuesIn(kColumns),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ColumnTest, ByteOffsetsCountBackInUtf16Units) {
  // The bytes before offset 9 are 2 + 2 + 4 + 1 and the units 1 + 1 + 2 + 1, which makes 5.
  EXPECT_EQ(byte_to_utf16_column("ñé😀 name", 9), 5u);
  EXPECT_EQ(byte_to_utf16_column("abc", 3), 3u);
}

struct OffsetCase {
  const char* name;
  std::string text;
  Position pos;
  std::optional<std::size_t> offset;  // nothing: out of bounds
};

const OffsetCase kOffsets[] = {
    {"empty_text_any_column", "", {0, 7}, 0},
    {"second_line", "ab\ncd\n", {1, 1}, 4},
    {"end_beyond_line_stops_before_newline", "ab\r\ncd", {0, 9}, 3},
    {"append_after_final_newline", "ab\n", {1, 0}, 3},
    {"column_after_final_newline", "ab\n", {1, 1}, std::nullopt},
    {"line_far_beyond", "a\nb\n", {5, 0}, std::nullopt},
    {"last_line_without_newline", "a\nbc", {1, 2}, 4},
};

class OffsetTest : public ::testing::TestWithParam<OffsetCase> {};

TEST_P(OffsetTest, WorkspaceEditOffsets) {
  const auto& c = GetParam();
  auto got = position_to_offset(c.text, c.pos);
  if (c.offset) {
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, *c.offset);
  } else {
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(),
              "not found: line " + std::to_string(c.pos.line + 1) + " is out of bounds for workspace edit");
  }
}

INSTANTIATE_TEST_SUITE_P(Offsets, OffsetTest, ::testing::ValuesIn(kOffsets),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(OffsetTest, LenientOffsetPastTheLastLineIsTheTextsLength) {
  EXPECT_EQ(position_to_offset_lenient("ab\n", {4, 2}), 3u);
  EXPECT_EQ(position_to_offset_lenient("ñame", {0, 1}), 2u);
}

// Start line and column, then end line and column, zero-based with the end exclusive. Equal ends
// make an insertion.
TextEdit ed(std::uint32_t l0, std::uint32_t c0, std::uint32_t l1, std::uint32_t c1, std::string text) {
  return TextEdit{{{l0, c0}, {l1, c1}}, std::move(text)};
}

struct ApplyCase {
  const char* name;
  std::string text;
  std::vector<TextEdit> edits;
  std::optional<std::string> result;  // nothing: refused as an invalid range
};

// Ranges refer to the text as it was before any edit: in the first row foo2 is still at 10 to 14,
// although the other edit makes the text three characters longer. Insertions at one position keep
// their list order, and an insertion goes before a replacement that starts there, even when listed
// after it.
const ApplyCase kApplies[] = {
    {"two_on_one_line_grow", "let foo = foo2;", {ed(0, 4, 0, 7, "longer"), ed(0, 10, 0, 14, "longest")},
     "let longer = longest;"},
    {"inserts_at_one_position_keep_order", "x", {ed(0, 0, 0, 0, "A"), ed(0, 0, 0, 0, "B")}, "ABx"},
    {"insert_then_replace_at_same_start", "abc", {ed(0, 0, 0, 1, "Z"), ed(0, 0, 0, 0, "I")}, "IZbc"},
    {"unordered_edits", "a b c", {ed(0, 4, 0, 5, "3"), ed(0, 0, 0, 1, "1")}, "1 b 3"},
    {"astral_columns", "😀 n;", {ed(0, 3, 0, 4, "name")}, "😀 name;"},
    {"no_edits", "same", {}, "same"},
    {"overlap", "abcdef", {ed(0, 0, 0, 4, "x"), ed(0, 2, 0, 6, "y")}, std::nullopt},
    {"identical_ranges", "abcdef", {ed(0, 1, 0, 3, "x"), ed(0, 1, 0, 3, "y")}, std::nullopt},
    {"backwards", "abcdef", {ed(0, 4, 0, 2, "x")}, std::nullopt},
};

class ApplyTest : public ::testing::TestWithParam<ApplyCase> {};

// One bad range refuses the whole list, so no partly edited text is returned. Overlapping,
// identical and backward ranges share the same message.
TEST_P(ApplyTest, EditsApplyInPlaceOrAreRefusedWhole) {
  const auto& c = GetParam();
  auto got = apply_text_edits(c.text, c.edits);
  if (c.result) {
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, *c.result);
  } else {
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), "not found: workspace edit contained invalid range");
  }
}

INSTANTIATE_TEST_SUITE_P(Applies, ApplyTest, ::testing::ValuesIn(kApplies),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qor::lsp::edits
