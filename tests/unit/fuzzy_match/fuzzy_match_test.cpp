// The progressive matcher: which pass finds which drifted quote, the exact spans of line-window
// matches (whole lines through their line end), and near-misses that must not match.

#include "fuzzy_match/fuzzy_match.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qor::fuzzy_match {
namespace {

// Each expected match reads {start, length, pass}, with start and length in bytes of the haystack,
// not characters and not offsets into normalized text.
struct Case {
  const char* name;
  std::string haystack;
  std::string needle;
  std::vector<FuzzyMatch> want;
};

// Spans count the haystack's own blanks and line ends. For the CRLF case, "alpha   \r\n" is 5 + 3
// + 2 = 10 bytes and "beta\r\n" is 6, giving {0, 16, 2}. For the re-indented block, the skipped
// "def f():\n" puts the start at 9, and the two lines of 17 and 14 bytes give a length of 31.
// Exact matches do not overlap, but line windows may: three equal 3-byte lines yield windows at 0
// and 3.
const Case kCases[] = {
    {"exact, several", "xaxa", "a", {{1, 1, 1}, {3, 1, 1}}},
    {"exact occurrences do not overlap", "aaaa", "aa", {{0, 2, 1}, {2, 2, 1}}},
    {"exact occurrences do not overlap (odd)", "aaa", "aa", {{0, 2, 1}}},
    {"empty needle and haystack", "", "", {{0, 0, 1}}},
    {"empty needle: every char boundary", "h\xC3\xA9", "", {{0, 0, 1}, {1, 0, 1}, {3, 0, 1}}},
    {"an exact hit anywhere beats a better-aligned window", "  foo\nfoo bar\n", "foo", {{2, 3, 1}, {6, 3, 1}}},
    {"trailing blanks dropped (pass 2), CRLF kept in the span",
     "alpha   \r\nbeta\r\ngamma\r\n",
     "alpha\nbeta",
     {{0, 16, 2}}},
    {"pass 2 does not forgive leading blanks; pass 3 does",
     "  one  \n  two  \n",
     "one\ntwo",
     {{0, 16, 3}}},
    {"re-indented block (pass 3)",
     "def f():\n        return 1\n        # end\nx = 2\n",
     "    return 1\n    # end\n",
     {{9, 31, 3}}},
    {"last window without a final line feed runs to the end", "a\n  b", "a\nb", {{0, 5, 3}}},
    {"typographic quotes and dashes (pass 4)",
     "say('hi') - \"there\"\nnext\n",
     "say(\xE2\x80\x98hi\xE2\x80\x99) \xE2\x80\x93 \xE2\x80\x9Cthere\xE2\x80\x9D",
     {{0, 20, 4}}},
    {"ellipsis folds to three full stops (pass 4)", "wait...\n", "  wait\xE2\x80\xA6", {{0, 8, 4}}},
    {"no-break space inside a line (pass 4)", "a b\n", "a\xC2\xA0" "b", {{0, 4, 4}}},
    {"repeated lines: overlapping windows, ascending", "x \nx \nx \n", "x\nx", {{0, 6, 2}, {3, 6, 2}}},
    {"repeated lines apart", "k\t\nz\nk\t\n", "k ", {{0, 3, 2}, {5, 3, 2}}},
    // Near-misses.
    {"needle longer than the haystack", "a\nb", "a\nb\nc", {}},
    {"one changed word", "let x = 1;\nlet y = 2;\n", "let x = 1;\nlet y = 3;", {}},
    {"blank inside a line is not forgiven", "a  b\n", "a b", {}},
    {"lines out of order", "one\ntwo\n", "two\none", {}},
    {"a missing blank line is not skipped", "a\n\nb\n", "a\nb", {}},
    {"U+2016 and U+2017 are not folded", "||\n", "\xE2\x80\x96", {}},
    {"an empty line does not match a full one", "abc", "\n", {}},
};

// Whole vectors are compared, so an extra match, a missing one, a different order or a different
// pass fails the case.
TEST(FuzzyMatch, PassesInOrder) {
  for (const auto& c : kCases) {
    auto got = find_matches(c.haystack, c.needle);
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(FuzzyMatch, WindowMatchesCoverWholeLines) {
  // The span starts at the line's first byte (indentation included) and ends after its "\n".
  std::string hay = "keep\n    target();   \nkeep\n";
  // The bare call is a substring of the line, so pass 1 finds it despite the blanks around it.
  auto got = find_matches(hay, "target();");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].pass, 1);
  // One blank before the line feed is no longer a substring, since the line has three. Pass 2
  // drops trailing blanks but still sees the indentation, which leaves the match to pass 3.
  got = find_matches(hay, "target(); \n");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].pass, 3);
  EXPECT_EQ(hay.substr(got[0].start, got[0].len), "    target();   \n");
}

// Folding can shorten the text: a typographic quote takes three bytes and becomes one. An offset
// into the folded text is therefore no offset into the original.
TEST(FuzzyMatch, NormalizePunctuation) {
  EXPECT_EQ(normalize_punctuation("\xE2\x80\x90\xE2\x80\x91\xE2\x80\x92\xE2\x80\x93\xE2\x80\x94\xE2\x80\x95"), "------");
  EXPECT_EQ(normalize_punctuation("\xE2\x80\x98\xE2\x80\x99\xE2\x80\x9A\xE2\x80\x9B"), "''''");
  EXPECT_EQ(normalize_punctuation("\xE2\x80\x9C\xE2\x80\x9D\xE2\x80\x9E\xE2\x80\x9F"), "\"\"\"\"");
  // The literal is split before "b" because b is a hex digit and would otherwise be read as part
  // of the \xA0 escape.
  EXPECT_EQ(normalize_punctuation("a\xC2\xA0" "b\xE2\x80\xA6"), "a b...");
  // U+2016 and U+2017 lie between the folded dashes and the folded quotes, so a single range test
  // over the whole block would wrongly change them.
  EXPECT_EQ(normalize_punctuation("\xE2\x80\x96\xE2\x80\x97 \xC3\xA9"), "\xE2\x80\x96\xE2\x80\x97 \xC3\xA9");
}

// A final line feed ends the last line and does not open an empty one, while an empty line in the
// middle is kept. A carriage return is dropped just before a line feed; alone, as in "b\rc", it
// belongs to the line.
TEST(FuzzyMatch, SplitLines) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(split_lines(""), V{});
  EXPECT_EQ(split_lines("a\n"), V{"a"});
  EXPECT_EQ(split_lines("a\n\nb"), (V{"a", "", "b"}));
  EXPECT_EQ(split_lines("a\r\nb\rc"), (V{"a", "b\rc"}));
}

}  // namespace
}  // namespace qor::fuzzy_match
