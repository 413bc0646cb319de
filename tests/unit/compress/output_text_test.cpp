// The text helpers shared by the compressors and the pipeline, byte for byte: escape removal with
// its unfinished and nested sequences, collapsing of repeated lines with line-ending rules, the
// trimmed joins and line splits, the middle cut on character boundaries, the per-class cap with its
// limits, the summary finish and the matchers' word reduction.
#include "compress/compressors/compressor.h"
#include "compress/output_text.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

namespace qor::compress::output_text {
namespace {

struct Case {
  std::string in;
  std::string want;
};

TEST(StripAnsi, RemovesEscapeSequencesOnly) {
  const Case cases[] = {
      {"\x1b[1;31merror\x1b[0m: x", "error: x"},
      {"a\x1b[?25lb", "ab"},              // private parameters run to the final byte
      {"a\x1b[12", "a"},                  // unfinished: the rest goes
      {"a\x1b" "Mb", "ab"},               // ESC with one byte in 0x40-0x5F
      {"a\x1b" "ab", "a\x1b" "ab"},       // any other ESC stays
      {"a\x1b", "a\x1b"},
      {"\x1b\x1b[0mX", "\x1bX"},          // the kept ESC and what follows form a new sequence...
      {"caf\xc3\xa9 \x1b[32m\xe2\x9c\x93", "caf\xc3\xa9 \xe2\x9c\x93"},
      {"", ""},
      {"\x1b[31mred \x1b[0m", "red "},
      {"\x1b]text", "text"},            // "]" is in 0x40-0x5F
      {"\x1b(B", "\x1b(B"},
      {"ab\x1b[", "ab"},
      {"ab\x1b[12", "ab"},
      {"a\rb\x07\n", "a\rb\x07\n"},   // other control characters stay
  };
  for (const auto& c : cases) EXPECT_EQ(strip_ansi(c.in), c.want) << c.in;
  // ...which only a second pass removes.
  EXPECT_EQ(strip_ansi(strip_ansi("\x1b\x1b[0m[0mX")), "X");
}

TEST(CollapseRepeatedLines, RunsOfMoreThanThreeBecomeAMarker) {
  const Case cases[] = {
      {"", ""},
      {"\n", "\n"},
      {"a\na\na\n", "a\na\na\n"},
      {"a\na\na\na\na\n", "a\n... (4 more)\n"},
      {"a\na\na\na\na", "a\n... (4 more)"},
      {"x\r\nx\r\nx\r\nx\r\ny", "x\n... (3 more)\ny"},
      {"a\r\na\n", "a\na\n"},         // "\r\n" and "\n" endings of one line are the same line
      {"a\ra\n", "a\ra\n"},           // a lone "\r" stays in the line
      {"\n\n\n\n\nz\n", "\n... (4 more)\nz\n"},
      {"b\na\na\na\na\nb", "b\na\n... (3 more)\nb"},
      // Markers longer than the runs they replace, after lines written back in place.
      {"abcdef\r\nabcdef\nx\nx\nx\nx\nx\n\n\n\n\ntail", "abcdef\nabcdef\nx\n... (4 more)\n\n... (3 more)\ntail"},
      {"a\na\na\na\nb", "a\n... (3 more)\nb"},
      {"a\r\na\r\na\r\na\r\n", "a\n... (3 more)\n"},
      {"\n\n\n\n\n", "\n... (4 more)\n"},
      // Runs of one to five lines, without a final line feed.
      {"x", "x"},
      {"x\nx", "x\nx"},
      {"x\nx\nx", "x\nx\nx"},
      {"x\nx\nx\nx", "x\n... (3 more)"},
      {"x\nx\nx\nx\nx", "x\n... (4 more)"},
      // A last line that lost its "\r" only because a line feed followed is another line.
      {"x\r\nx\r\nx\r\nx\r", "x\nx\nx\nx\r"},
  };
  for (const auto& c : cases) EXPECT_EQ(collapse_repeated_lines(c.in), c.want) << c.in;
}

TEST(JoinNonemptyTrimmedLines, TrimsTrailingWhiteSpaceAndDropsBlanks) {
  EXPECT_EQ(join_nonempty_trimmed_lines({"  a  ", "\t", "", "b\xe3\x80\x80", "c"}), "  a\nb\nc");
  EXPECT_EQ(join_nonempty_trimmed_lines({" ", ""}), "");
  EXPECT_EQ(join_nonempty_trimmed_lines({}), "");
}

TEST(SplitAndJoinLines, DropLineEndsAndTrailingWhiteSpaceButKeepEmptyLines) {
  const struct {
    std::string in;
    std::vector<std::string_view> lines;
    std::string joined;
  } cases[] = {
      {"", {}, ""},
      {"\n", {""}, ""},
      {"\n\n", {"", ""}, "\n"},
      {"a  \r\n\r\nb\n", {"a", "", "b"}, "a\n\nb"},
      {"a\n\n", {"a", ""}, "a\n"},
      {"a\rb\r\n", {"a\rb"}, "a\rb"},               // a "\r" inside a line stays
      {"x\r\ny\r", {"x", "y"}, "x\ny"},              // and one at the very end is white space
      {" \t\n  x \xe3\x80\x80", {"", "  x"}, "\n  x"}, // U+3000 is white space; leading space stays
      {"caf\xc3\xa9\xc2\xa0\n\xc3\xa9", {"caf\xc3\xa9", "\xc3\xa9"}, "caf\xc3\xa9\n\xc3\xa9"},
      // Every kind of wide space goes, a quotation mark ending alike stays.
      {"a\xe2\x80\xa8\nb\xe2\x81\x9f \xe1\x9a\x80\nc\xc2\x85\nd\xe2\x80\x8a\ne\xe2\x80\x99 \n",
       {"a", "b", "c", "d", "e\xe2\x80\x99"}, "a\nb\nc\nd\ne\xe2\x80\x99"},
      {"x \ny\nz \n", {"x", "y", "z"}, "x\ny\nz"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split_trimmed_lines(c.in), c.lines) << c.in;
    EXPECT_EQ(join_trimmed_lines(c.in), c.joined) << c.in;
  }
  EXPECT_EQ(join_nonempty_trimmed_lines({"a ", "   ", "b"}), "a\nb");
}

TEST(TruncateMiddle, CutsOnCharacterBoundariesOrNotAtAll) {
  const std::string e_acute = "\xc3\xa9";
  const struct {
    std::string in;
    std::size_t max, head, tail;
    std::string want;
  } cases[] = {
      {"abcdef", 6, 2, 2, "abcdef"},                                    // exactly max_bytes
      {"abcdefghij", 5, 3, 2, "abc\n...<truncated 5 bytes>...\nij"},
      {"ab\ncdefgh", 4, 3, 2, "ab\n...<truncated 4 bytes>...\ngh"},     // head already ends a line
      {"abcdefgh", 4, 0, 2, "\n...<truncated 6 bytes>...\ngh"},         // empty head
      {"abcdef", 3, 2, 0, "ab\n...<truncated 4 bytes>...\n"},           // empty tail
      {"abcdefg", 6, 4, 3, "abcdefg"},                                  // head and tail meet
      {"abcdefg", 6, 4, 4, "abcdefg"},                                  // and overlap
      {"abcdef", 3, 10, 2, "abcdef"},                                   // head past the end
      {"abcdef", 3, 1, 10, "abcdef"},                                   // tail before the start
      // A two-byte character across the head's cut goes to the cut, which grows by one.
      {"ab" + e_acute + "defghij", 5, 3, 2, "ab\n...<truncated 7 bytes>...\nij"},
      // Across the tail's cut, likewise.
      {"abcdefgh" + e_acute + "ij", 5, 2, 3, "ab\n...<truncated 8 bytes>...\nij"},
      // A three-byte character across both cuts.
      {"\xe2\x82\xac" "abc" "\xe2\x82\xac", 4, 2, 2, "\n...<truncated 9 bytes>...\n"},
      // A tail cut moved up onto the head's: unchanged.
      {"ab" + e_acute + "cd", 5, 4, 3, "ab" + e_acute + "cd"},
      // Cuts that overlapped inside one character are apart once moved: that character goes.
      {"ab\xe2\x82\xac" "cd", 6, 4, 4, "ab\n...<truncated 3 bytes>...\ncd"},
  };
  for (const auto& c : cases) EXPECT_EQ(truncate_middle(c.in, c.max, c.head, c.tail), c.want) << c.in;

  // The callers' sizes: 64 KiB of lines cut to 32 KiB each side.
  std::string big;
  while (big.size() <= 65536) big += "0123456789abcde\n";
  const std::string cut = truncate_middle(big, 65536, 32768, 32768);
  const std::string marker = "\n...<truncated " + std::to_string(big.size() - 65536) + " bytes>...\n";
  EXPECT_EQ(cut, big.substr(0, 32768) + marker.substr(1) + big.substr(big.size() - 32768));
}

TEST(CapLinesByClass, KeepsTheFirstItemsOfEachClassUpToItsLimit) {
  EXPECT_EQ(class_limit(LineClass::error), 20u);
  EXPECT_EQ(class_limit(LineClass::warning), 10u);
  EXPECT_EQ(class_limit(LineClass::inventory_item), 50u);
  EXPECT_EQ(class_limit(LineClass::essential), std::nullopt);

  // Warnings and errors interleaved with an essential line: the first ten warnings, whatever lies
  // between them.
  std::vector<std::string> texts;
  std::vector<ClassedText> items;
  std::string want;
  for (int i = 1; i <= 11; ++i) texts.push_back("w" + std::to_string(i));
  for (int i = 1; i <= 3; ++i) texts.push_back("e" + std::to_string(i));
  texts.push_back("summary");
  for (int i = 0; i < 11; ++i) {
    items.push_back({texts[i], LineClass::warning});
    if (i == 4) items.push_back({texts[14], LineClass::essential});
    if (i % 4 == 0) items.push_back({texts[11 + i / 4], LineClass::error});
  }
  const ClassCap cap = cap_lines_by_class(items);
  EXPECT_EQ(cap.text, "w1\ne1\nw2\nw3\nw4\nw5\nsummary\ne2\nw6\nw7\nw8\nw9\ne3\nw10");
  EXPECT_EQ(cap.dropped, (std::map<LineClass, std::uint64_t>{{LineClass::warning, 1}}));

  // Every class one past its limit; essential items are never counted. A block stays whole, and
  // a blank item is counted though it leaves no line.
  const struct {
    LineClass c;
    std::uint64_t kept;
  } limits[] = {{LineClass::error, 20},     {LineClass::warning, 10},       {LineClass::failure, 20},
                {LineClass::issue, 20},     {LineClass::list_item, 20},     {LineClass::inventory_item, 50},
                {LineClass::timing_line, 20}, {LineClass::essential, 200}};
  for (const auto& l : limits) {
    std::vector<ClassedText> many(l.kept + 1, ClassedText{"x\n  y  ", l.c});
    many[0].text = " \t";
    const ClassCap c = cap_lines_by_class(many);
    const std::size_t blocks = l.c == LineClass::essential ? l.kept : l.kept - 1;
    std::string text;
    for (std::size_t i = 0; i < blocks; ++i) text += (i ? "\n" : "") + std::string("x\n  y");
    EXPECT_EQ(c.text, text) << static_cast<int>(l.c);
    if (l.c == LineClass::essential) {
      EXPECT_TRUE(c.dropped.empty());
    } else {
      EXPECT_EQ(c.dropped, (std::map<LineClass, std::uint64_t>{{l.c, 1}}));
    }
  }
  EXPECT_TRUE(cap_lines_by_class({{"a", LineClass::essential}, {"b", LineClass::essential}}).dropped.empty());

  // The counts travel in the result, which is marked as cut exactly when some were dropped.
  const CompressResult r = compressor_result(cap.text, cap.dropped);
  EXPECT_TRUE(r.omitted);
  EXPECT_FALSE(r.tail_resumable);
  EXPECT_EQ(r.omitted_by_class, cap.dropped);
  EXPECT_FALSE(r.tail_from_line);
  CompressResult plain;
  plain.text = "t";
  EXPECT_EQ(compressor_result("t"), plain);
}

TEST(FinishSummary, CleansTheTextAndKeepsEveryOtherField) {
  CompressResult r = compressor_result("\x1b[1mok\x1b[0m\nx\r\nx\nx\nx\nend \n\n\t", {{LineClass::error, 2}});
  const CompressResult done = finish_summary(r);
  EXPECT_EQ(done.text, "ok\nx\n... (3 more)\nend");
  r.text = done.text;
  EXPECT_EQ(done, r);
  EXPECT_EQ(finish_summary(compressor_result(" \n")).text, "");
  EXPECT_EQ(finish_summary(compressor_result("\x1b(B\x1b[2Ka\x1b" "Mb\x1b[")).text, "\x1b(Bab");
}

TEST(NormalizedWord, ReducesQuotesPathsAndCmdSuffixes) {
  const struct {
    std::string_view in, want;
  } cases[] = {
      {"'./node_modules/.bin/prettier.cmd'", "prettier"},
      {"C:\\tools\\prettier", "prettier"},
      {"\"eslint\"", "eslint"},
      {"'\"vitest", "vitest"},             // unbalanced quotes go as well
      {"'\"'", ""},                         // only quotes
      {"\"\"", ""},
      {"next.cmd.cmd", "next"},             // repeatedly
      {"next.CMD", "next.CMD"},             // case-sensitive
      {"next.cmdx", "next.cmdx"},
      {".cmd", ""},
      {"a/b\\c/Jest", "Jest"},             // the last separator of either kind; case kept
      {"tools/", ""},
      {"'dir/it's'", "it's"},               // quotes inside a word stay
      {"npx", "npx"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalized_word(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace qor::compress::output_text

namespace qor::compress::output_text {
namespace {

// The views are capped exactly as their join is: runs collapsed across the cut, cuts that land
// inside a multi-byte character, lines that force the joined path (escapes, carriage returns,
// embedded line feeds, a final empty line).
TEST(CapLineViews, EqualsCapTextOfTheJoinedLines) {
  const std::vector<std::string> pool = {
      "src/a.py:1: error: Incompatible return value", "", "  \xc3\xa9t\xc3\xa9 \xe2\x9c\x93 \xe2\x9c\x93", "x",
      "same", "\x1b[31mred\x1b[0m", "cr\r", "two\nlines", "trailing   ", "\xe2\x94\x81\xe2\x94\x81\xe2\x94\x81"};
  std::mt19937 rng(7);
  for (int round = 0; round < 400; ++round) {
    std::vector<std::string_view> lines;
    const std::size_t n = rng() % 400;
    // Mostly the plain lines, with long runs of one line so that markers are cut too.
    const std::size_t pick_limit = round % 4 == 0 ? pool.size() : 5;
    while (lines.size() < n) {
      const std::string_view l = pool[rng() % pick_limit];
      const std::size_t repeat = rng() % 3 == 0 ? rng() % 12 + 1 : 1;
      for (std::size_t k = 0; k < repeat; ++k) lines.push_back(l);
    }
    for (const auto& [max_bytes, max_lines] : {std::pair<std::size_t, std::size_t>{24576, 200}, {301, 7}, {64, 500},
                                               {5, 1}, {0, 0}}) {
      ASSERT_EQ(cap_line_views(lines, max_bytes, max_lines), cap_text(join_line_views(lines), max_bytes, max_lines))
          << "round " << round << " max_bytes " << max_bytes;
    }
  }
}

}  // namespace
}  // namespace qor::compress::output_text
