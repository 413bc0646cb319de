// The shared line splitter and ASCII lower-caser: line ends, carriage returns and the last line.
#include <gtest/gtest.h>

#include "support/text.h"

namespace qor::text {
namespace {

struct SplitCase {
  const char* name;
  std::string_view text;
  std::vector<std::string_view> lines;
};

class SplitLines : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitLines, ByTheReadCommandsRule) { EXPECT_EQ(split_lines(GetParam().text), GetParam().lines); }

using namespace std::string_view_literals;
const SplitCase kSplits[] = {
    {"empty", "", {}},
    {"one_unterminated", "a", {"a"}},
    {"final_feed_adds_no_line", "a\nb\n", {"a", "b"}},
    {"blank_lines_kept", "\n\na", {"", "", "a"}},
    {"crlf", "a\r\nb\r\n", {"a", "b"}},
    {"last_cr_kept", "a\r\nb\r", {"a", "b\r"}},
    {"lone_cr_inside", "a\rb\n", {"a\rb"}},
    {"nul_bytes", "a\0b\nc"sv, {"a\0b"sv, "c"}},
};
INSTANTIATE_TEST_SUITE_P(Texts, SplitLines, ::testing::ValuesIn(kSplits), [](const auto& i) { return i.param.name; });

TEST(AsciiLower, OnlyAsciiLettersChange) {
  EXPECT_EQ(ascii_lower("Content-Type: TEXT/Html"), "content-type: text/html");
  EXPECT_EQ(ascii_lower("\xC3\x84Z@[`{"), "\xC3\x84z@[`{");  // Ä and the neighbours of A-Z stay
  EXPECT_EQ(ascii_lower(""), "");
}

TEST(LeadingWhitespace, TakesUnicodeSpacesUpToTheFirstOtherCharacter) {
  EXPECT_EQ(leading_whitespace("\t  x  "), "\t  ");
  EXPECT_EQ(leading_whitespace("\xE3\x80\x80 y"), "\xE3\x80\x80 ");  // ideographic space
  EXPECT_EQ(leading_whitespace("   "), "   ");
  EXPECT_EQ(leading_whitespace("x "), "");
}

}  // namespace
}  // namespace qor::text
