// The shared line splitter and its lazy walk, comma splitter, ASCII lower-caser and UTF-8 sequence reader: line ends,
// carriage returns and the last line; commas inside brackets, stray closers and blank pieces;
// sequences cut by the end of the text.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

struct LineEndCase {
  const char* name;
  std::string_view before;
  std::string_view after;
  std::string_view expected;
};

class WithLineEndsOf : public ::testing::TestWithParam<LineEndCase> {};

TEST_P(WithLineEndsOf, WrittenTextTakesTheFilesLineEnds) {
  EXPECT_EQ(with_line_ends_of(GetParam().before, GetParam().after), GetParam().expected);
}

const LineEndCase kLineEnds[] = {
    {"lf_file_untouched", "a\nb\n", "a\nx\ny\nb\n", "a\nx\ny\nb\n"},
    {"crlf_file_inserted_lines", "a\r\nb\r\n", "a\r\nx\ny\r\nb\r\n", "a\r\nx\r\ny\r\nb\r\n"},
    {"line_feed_opening_the_common_tail", "a\r\nb", "a\r\nX\nb", "a\r\nX\r\nb"},
    {"lines_left_alone_keep_their_bytes", "a\r\nb\nc\r\n", "a\r\nb\nZ\n", "a\r\nb\nZ\r\n"},
    {"no_line_end_in_file", "abc", "a\nbc", "a\nbc"},
    {"whole_text_replaced", "a\r\n", "x\ny\n", "x\r\ny\r\n"},
    {"crlf_already", "a\r\n", "a\r\nb\r\n", "a\r\nb\r\n"},
};
INSTANTIATE_TEST_SUITE_P(Edits, WithLineEndsOf, ::testing::ValuesIn(kLineEnds),
                         [](const auto& i) { return i.param.name; });

// The lazy walk under split_lines: it must stop at the first line the caller refuses, not after
// reading the rest of a large output.
TEST(ForEachLine, StopsWhereTheCallerSays) {
  std::vector<std::string_view> seen;
  for_each_line("a\r\nb\nc\r", [&](std::string_view l) {
    seen.push_back(l);
    return l != "b";
  });
  EXPECT_EQ(seen, (std::vector<std::string_view>{"a", "b"}));

  int asked = 0;
  EXPECT_TRUE(any_line("x\ny\nz", [&](std::string_view l) { return ++asked, l == "y"; }));
  EXPECT_EQ(asked, 2);
  // The last line keeps its carriage return, as in split_lines.
  EXPECT_FALSE(any_line("x\ny\r", [](std::string_view l) { return l == "y"; }));
}

// The sixteen-byte steps count in byte lanes that are summed every 255 steps: lengths and starts
// around those edges, feeds dense and sparse, must all agree with a plain count.
TEST(CountLineFeeds, AgreesWithAPlainCount) {
  std::string text;
  std::uint32_t seed = 7;
  for (std::size_t i = 0; i < 16 * 255 * 3 + 40; ++i) {
    seed = seed * 1103515245u + 12345u;
    text += (seed >> 16) % 5 == 0 ? '\n' : static_cast<char>('a' + (seed >> 20) % 26);
  }
  const std::string all_feeds(16 * 255 + 17, '\n');
  for (const std::string* source : {&std::as_const(text), &all_feeds}) {
    for (std::size_t start : {0, 1, 15, 16, 17}) {
      for (std::size_t length : {0, 1, 15, 16, 17, 255 * 16, 255 * 16 + 1, 255 * 32 + 5}) {
        if (start + length > source->size()) continue;
        const std::string_view span = std::string_view(*source).substr(start, length);
        EXPECT_EQ(count_line_feeds(span), static_cast<std::size_t>(std::count(span.begin(), span.end(), '\n')))
            << start << "+" << length;
      }
    }
  }
}

TEST(AsciiLower, OnlyAsciiLettersChange) {
  EXPECT_EQ(ascii_lower("Content-Type: TEXT/Html"), "content-type: text/html");
  EXPECT_EQ(ascii_lower("\xC3\x84Z@[`{"), "\xC3\x84z@[`{");  // Ä and the neighbours of A-Z stay
  EXPECT_EQ(ascii_lower(""), "");
  const char bytes[] = {'A', 'Z', 'a', '@', '[', '\x80', '\xC4'};
  for (char c : bytes) EXPECT_EQ(ascii_lower(c), ascii_lower(std::string(1, c))[0]) << int(c);
}

struct SequenceCase {
  std::string_view text;
  std::size_t at;
  std::size_t length;
};

TEST(Utf8SequenceLength, NoneStartsAtOrPastTheEnd) {
  // Each text is a view into a longer buffer, so a read past its end would find a letter there.
  constexpr std::string_view buffer = "a\xC3\xA9zz";
  const SequenceCase cases[] = {
      {buffer.substr(0, 3), 0, 1}, {buffer.substr(0, 3), 1, 2}, {buffer.substr(0, 3), 3, 0},
      {buffer.substr(0, 2), 1, 0}, {buffer.substr(0, 1), 1, 0}, {buffer.substr(0, 1), 7, 0},
      {std::string_view(), 0, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_sequence_length(c.text, c.at), c.length) << c.text.size() << "@" << c.at;
}

// A NUL byte is found wherever it falls: in a 64-byte or 32-byte run, an 8-byte run, the tail, or
// right after a multi-byte character; invalid UTF-8 fails both checks.
TEST(Utf8Text, RefusesNulBytesAndWhatIsNotUtf8) {
  struct Case {
    std::string bytes;
    bool valid, text;
  };
  const std::string run(40, 'a');
  const std::string long_run(200, 'a');
  const auto with_at = [](std::string s, std::size_t at, char c) {
    s[at] = c;
    return s;
  };
  const std::vector<Case> cases = {
      {"", true, true},
      {run + "\u00e9" + run, true, true},
      {std::string("a\0b", 3), true, false},
      {run.substr(0, 10) + std::string(1, '\0') + run, true, false},
      {run.substr(0, 35) + std::string(1, '\0') + "xy", true, false},
      {run.substr(0, 36) + std::string(1, '\0'), true, false},
      {"\u00e9" + std::string(1, '\0') + run, true, false},
      {run + "\xc3", false, false},
      {run + "\xed\xa0\x80", false, false},
      {long_run, true, true},
      {with_at(long_run, 63, '\0'), true, false},
      {with_at(long_run, 130, '\0'), true, false},
      {with_at(long_run, 64, '\x7f'), true, true},
      {long_run.substr(0, 100) + "\u00e9" + long_run, true, true},
      {long_run.substr(0, 100) + "\xc3" + long_run, false, false},
      {long_run + "\u00e9" + std::string(1, '\0') + long_run, true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
    EXPECT_EQ(is_utf8_text(c.bytes), c.text) << testing::PrintToString(c.bytes);
  }
}

TEST(SplitTopLevelCommas, KeepsCommasInsideTheGivenBrackets) {
  using Strings = std::vector<std::string>;
  const struct {
    const char* name;
    std::string_view text;
    std::string_view pairs;
    Strings pieces;
  } cases[] = {
      {"glob list", "src/**, *.{ts,tsx} ,, ", "{}", {"src/**", "*.{ts,tsx}"}},
      {"nested braces", "a{b,{c,d}},e", "{}", {"a{b,{c,d}}", "e"}},
      {"other brackets split", "f(x, y)", "{}", {"f(x", "y)"}},
      {"stray closer counts for nothing", "a}, b", "{}", {"a}", "b"}},
      {"unclosed opener keeps the rest", "a{b, c", "{}", {"a{b, c"}},
      {"arguments", "a, Map<K, V>, f(x, y) ,, [1, 2]", "()<>[]", {"a", "Map<K, V>", "f(x, y)", "[1, 2]"}},
      {"stray closer of one kind", "a>, b", "()<>[]", {"a>", "b"}},
      {"kinds counted apart", "(a>, b), c", "()<>[]", {"(a>, b)", "c"}},
      {"unicode space trimmed", "\xE3\x80\x80" "a,\tb", "{}", {"a", "b"}},
      {"empty", "", "{}", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_top_level_commas(c.text, c.pairs), c.pieces) << c.name;
}

TEST(LeadingWhitespace, TakesUnicodeSpacesUpToTheFirstOtherCharacter) {
  EXPECT_EQ(leading_whitespace("\t  x  "), "\t  ");
  EXPECT_EQ(leading_whitespace("\xE3\x80\x80 y"), "\xE3\x80\x80 ");  // ideographic space
  EXPECT_EQ(leading_whitespace("   "), "   ");
  EXPECT_EQ(leading_whitespace("x "), "");
  // Every wide space, whatever its lead byte; symbols that share a lead byte with some are none.
  for (const char* space : {"\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x8A", "\xE2\x80\xA8",
                            "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"}) {
    EXPECT_EQ(leading_whitespace(std::string(space) + "x"), space) << space;
    EXPECT_EQ(trim_whitespace(std::string("x") + space), "x") << space;
  }
  for (const char* other : {"\xE2\x9C\x93 x", "\xE2\x81\xA0x", "\xE2\x80\x8Bx", "\xC2\xA9x", "\xE3\x80\x81x", "\xE2"}) {
    EXPECT_EQ(leading_whitespace(other), "") << other;
  }
}

}  // namespace
}  // namespace qor::text
