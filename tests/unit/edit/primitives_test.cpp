// Byte-range replacement with its four refusals, line/column offsets across line-end styles, the
// start of an offset's line, CRLF line ends for new text, the line end restored after a fuzzy line
// match, and indentation detection with its tie-breaks.

#include "edit/primitives.h"

#include <gtest/gtest.h>

#include <string>

namespace qor::edit {
namespace {

using parser::LangId;

TEST(ReplaceByteRange, ResultsAndRefusals) {
  struct Case {
    std::string text;
    std::size_t start, end;
    std::string replacement;
    std::string want;  // result, or the refusal's message
    bool ok;
  };
  // In "h\xC3\xA9llo" the two bytes at offsets 1 and 2 form one character. The range [1..3)
  // replaces all of it, while [2..3) starts inside it and [1..2) ends inside it, so both are
  // refused. An empty range such as [3..3) inserts, and at the end of the text it appends.
  const Case cases[] = {
      {"h\xC3\xA9llo", 1, 3, "e", "hello", true},
      {"abc", 3, 3, "d", "abcd", true},
      {"abc", 0, 3, "", "", true},
      {"abc", 0, 0, "x", "xabc", true},
      {"abc", 2, 1, "", "invalid request: invalid byte range [2..1): start must be <= end", false},
      {"abc", 0, 4, "", "invalid request: invalid byte range [0..4): end exceeds source length 3", false},
      {"h\xC3\xA9llo", 2, 3, "", "invalid request: invalid byte range [2..3): start is not a char boundary", false},
      {"h\xC3\xA9llo", 1, 2, "", "invalid request: invalid byte range [1..2): end is not a char boundary", false},
  };
  for (const auto& c : cases) {
    auto got = replace_byte_range(c.text, c.start, c.end, c.replacement);
    ASSERT_EQ(got.has_value(), c.ok) << c.want;
    if (c.ok) {
      EXPECT_EQ(*got, c.want);
    } else {
      EXPECT_EQ(got.error().code(), "invalid_request");
      EXPECT_EQ(got.error().message(), c.want);
    }
  }
}

TEST(LineColToOffset, LineEndStyles) {
  struct Case {
    std::string text;
    std::uint32_t line, column;
    std::size_t want;
  };
  const Case cases[] = {
      {"ab\r\ncd", 1, 0, 4}, {"ab\r\ncd", 0, 99, 2}, {"ab\rcd", 1, 1, 4},
      {"ab\n", 1, 5, 3},     {"ab", 7, 0, 2},        {"", 3, 4, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(line_col_to_offset(c.text, c.line, c.column), c.want) << c.line << ":" << c.column;
}

TEST(LineStart, JustPastTheLastLineFeedBeforeTheOffset) {
  struct Case {
    std::string text;
    std::size_t offset;
    std::size_t want;
  };
  // Offset 2 in "ab\ncd" is the line feed itself, which still belongs to the first line, so the
  // answer is 0; offset 3 is already the next line. An offset past the end, such as 99, gives the
  // start of the last line.
  const Case cases[] = {
      {"ab\ncd", 4, 3},  {"ab\ncd", 3, 3},   {"ab\ncd", 2, 0}, {"ab\r\ncd", 5, 4},
      {"ab\ncd", 99, 3}, {"\n\n", 2, 2},      {"", 0, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(line_start(c.text, c.offset), c.want) << c.text << " @" << c.offset;
}

TEST(WithCrlf, EveryLineFeedOnceAfterACarriageReturn) {
  struct Case {
    std::string lf;
    std::string want;
  };
  const Case cases[] = {
      {"a\nb\n", "a\r\nb\r\n"},
      {"a\r\nb\nc", "a\r\nb\r\nc"},  // one already there is not doubled
      {"a\rb", "a\rb"},                // a lone carriage return stays
      {"\n\n", "\r\n\r\n"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(with_crlf(c.lf), c.want);
}

TEST(AdjustReplacementLineEnd, OnlyLineWindowMatchesGetTheirLineEndBack) {
  const std::string hay = "  a();\nb\n";
  // window covers bytes 0 to 6, the whole first line with its line feed. exact covers bytes 2 to 6
  // and ends in the same line feed, yet its replacement is left alone, so the third number matters
  // as well as the matched text. no_newline covers just the "b" at offset 7.
  const fuzzy_match::FuzzyMatch window{0, 7, 3}, exact{2, 5, 1}, no_newline{7, 1, 2};
  EXPECT_EQ(adjust_replacement_line_end(hay, "c();", window), "c();\n");
  EXPECT_EQ(adjust_replacement_line_end(hay, "c();\n", window), "c();\n");
  // An empty replacement stays empty, so deleting a line does not leave a blank one behind.
  EXPECT_EQ(adjust_replacement_line_end(hay, "", window), "");
  EXPECT_EQ(adjust_replacement_line_end(hay, "c();", exact), "c();");
  EXPECT_EQ(adjust_replacement_line_end(hay, "z", no_newline), "z");
  // The match claims 99 bytes of a 9-byte text; the replacement comes back unchanged.
  EXPECT_EQ(adjust_replacement_line_end(hay, "z", fuzzy_match::FuzzyMatch{0, 99, 2}), "z");
}

TEST(DetectIndentStyle, MajorityWidthAndDefaults) {
  struct Case {
    const char* name;
    std::string text;
    // Decides the result when the text has no indentation or is evenly split.
    LangId lang;
    IndentStyle want;
  };
  // Widths 4 and 6 give 2, although no line is indented by 2. Three tabs against three
  // space-indented lines is no majority, so Go falls back to tabs and Rust to four spaces; against
  // two such lines tabs win even in TypeScript. The lines inside the doc comment start with one
  // space, and counting them would spoil the width of 2 that the code below it shows.
  const Case cases[] = {
      {"four spaces", "def f():\n    a\n    b\n", LangId::Python, IndentStyle::spaces(4)},
      {"2, 4 and 6", "x\n  a\n    b\n      c\n", LangId::Python, IndentStyle::spaces(2)},
      {"4 and 6: both even", "x\n    a\n      b\n", LangId::Python, IndentStyle::spaces(2)},
      {"3 and 4", "x\n   a\n    b\n", LangId::Python, IndentStyle::spaces(3)},
      {"1 and 3", "x\n a\n   b\n", LangId::Python, IndentStyle::spaces(1)},
      {"only 12 spaces", "x\n            a\n            b\n", LangId::Rust, IndentStyle::spaces(4)},
      {"even split, Go", "\ta\n\tb\n\tc\n  d\n  e\n  f\n", LangId::Go, IndentStyle::tabs()},
      {"even split, Rust", "\ta\n\tb\n\tc\n  d\n  e\n  f\n", LangId::Rust, IndentStyle::spaces(4)},
      {"three tabs, two spaces", "\ta\n\tb\n\tc\n  d\n  e\n", LangId::TypeScript, IndentStyle::tabs()},
      {"no indentation, TypeScript", "a\nb\n", LangId::TypeScript, IndentStyle::spaces(2)},
      {"no indentation, Markdown", "a\nb\n", LangId::Markdown, IndentStyle::spaces(4)},
      {"no indentation, Go", "", LangId::Go, IndentStyle::tabs()},
      {"blank-only lines count", "x\n  \n  \n", LangId::Python, IndentStyle::spaces(2)},
      {"CRLF lines", "x\r\n    a\r\n", LangId::Yaml, IndentStyle::spaces(4)},
      {"a doc comment's continuation lines", "/**\n * A.\n *\n * @param b B.\n */\nfunction f(b) {\n  if (b) {\n    g();\n  }\n}\n",
       LangId::TypeScript, IndentStyle::spaces(2)},
      {"a block comment without stars", "/*\n   a\n   b\n   c\n*/\nfn f() {\n    g();\n}\n", LangId::Rust,
       IndentStyle::spaces(4)},
      {"a comment closed on its opening line", "x\n  /* a */\n    b\n", LangId::C, IndentStyle::spaces(2)},
  };
  for (const auto& c : cases) EXPECT_EQ(detect_indent_style(c.text, c.lang), c.want) << c.name;
}

TEST(IndentUnit, TextOfOneLevel) {
  EXPECT_EQ(indent_unit(IndentStyle::spaces(3)), "   ");
  EXPECT_EQ(indent_unit(IndentStyle::tabs()), "\t");
}

}  // namespace
}  // namespace qor::edit
