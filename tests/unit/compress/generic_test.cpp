// The text helpers shared by the compressors and the pipeline, byte for byte: escape removal with
// its unfinished and nested sequences, collapsing of repeated lines with line-ending rules, and
// the trimmed join.
#include "compress/generic.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qor::compress::generic {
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
  };
  for (const auto& c : cases) EXPECT_EQ(collapse_repeated_lines(c.in), c.want) << c.in;
}

TEST(JoinNonemptyTrimmedLines, TrimsTrailingWhiteSpaceAndDropsBlanks) {
  EXPECT_EQ(join_nonempty_trimmed_lines({"  a  ", "\t", "", "b\xe3\x80\x80", "c"}), "  a\nb\nc");
  EXPECT_EQ(join_nonempty_trimmed_lines({" ", ""}), "");
  EXPECT_EQ(join_nonempty_trimmed_lines({}), "");
}

}  // namespace
}  // namespace qor::compress::generic
