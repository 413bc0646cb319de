// The line diff: its scripts are shortest (checked against a dynamic-programming LCS on many
// random pairs), its line splitting, and the unified rendering with hunks, ranges and markers.

#include "write_pipeline/line_diff.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace qor::write_pipeline {
namespace {

using Lines = std::vector<std::string_view>;

// Fills the table from the ends backwards: t[i][j] is the length of the longest common subsequence
// of a from i on and b from j on, and the extra row and column of zeros stand for an empty rest.
// For a = {a, b} and b = {b}, t[1][0] is 1 by the match and t[0][0] takes max(1, 0) = 1.
std::size_t lcs_length(const Lines& a, const Lines& b) {
  std::vector<std::vector<std::size_t>> t(a.size() + 1, std::vector<std::size_t>(b.size() + 1, 0));
  for (std::size_t i = a.size(); i-- > 0;) {
    for (std::size_t j = b.size(); j-- > 0;) {
      t[i][j] = a[i] == b[j] ? t[i + 1][j + 1] + 1 : std::max(t[i + 1][j], t[i][j + 1]);
    }
  }
  return t[0][0];
}

TEST(CommonLines, ShortestOnRandomPairs) {
  const std::vector<std::string> alphabet = {"a", "b", "c", "d", "e"};
  // A fixed seed repeats the same pairs in each run, so a failing round can be reproduced.
  std::mt19937 rng(7);
  for (int round = 0; round < 2000; ++round) {
    // Small alphabets give many repeated lines, the case where a wrong middle point shows.
    const std::size_t letters = 1 + rng() % alphabet.size();
    auto make = [&] {
      Lines out(rng() % 14);
      for (auto& l : out) l = alphabet[rng() % letters];
      return out;
    };
    const Lines a = make(), b = make();
    const auto pairs = common_lines(a, b);
    // Matching the table's length shows the result is as long as possible; the loop then shows
    // that it is a common subsequence, with equal lines and both indices strictly rising.
    ASSERT_EQ(pairs.size(), lcs_length(a, b)) << "round " << round;
    for (std::size_t k = 0; k < pairs.size(); ++k) {
      ASSERT_EQ(a[pairs[k].first], b[pairs[k].second]);
      if (k > 0) {
        ASSERT_TRUE(pairs[k - 1].first < pairs[k].first && pairs[k - 1].second < pairs[k].second);
      }
    }
  }
}

TEST(CommonLines, EveryLineChangedIsLinear) {
  // Myers' worst case: nothing in common. Set aside before the search, so this returns at once.
  std::vector<std::string> store;
  // The store is completed first, because the views taken below would dangle if the vector moved
  // its strings.
  for (int i = 0; i < 200000; ++i) store.push_back("line " + std::to_string(i) + "\n");
  Lines a, b;
  for (int i = 0; i < 100000; ++i) a.push_back(store[i]), b.push_back(store[100000 + i]);
  EXPECT_TRUE(common_lines(a, b).empty());
}

TEST(SplitTerminatedLines, LineEnds) {
  EXPECT_EQ(split_terminated_lines("a\nb\r\nc\rd"), (Lines{"a\n", "b\r\n", "c\r", "d"}));
  // A carriage return joins only with a newline right after it: the first one stands alone, the
  // second forms a pair with its newline, and the last newline ends an empty line.
  EXPECT_EQ(split_terminated_lines("\r\r\n\n"), (Lines{"\r", "\r\n", "\n"}));
  EXPECT_EQ(split_terminated_lines(""), Lines{});
}

TEST(UnifiedDiff, Table) {
  std::string ten;
  for (char c = 'a'; c <= 'j'; ++c) ten += std::string(1, c) + "\n";
  std::string ten_two_changed = ten, ten_far_changed = ten;
  ten_two_changed[0] = 'A';          // line 1
  ten_two_changed[2 * 7] = 'H';      // line 8: six unchanged lines between, one hunk
  ten_far_changed[0] = 'A';
  std::string twenty = ten + ten;
  std::string twenty_far = twenty;
  twenty_far[0] = 'A';               // line 1
  twenty_far[2 * 19] = 'J';          // line 20: far apart, two hunks
  const struct {
    const char* name;
    std::string before, after;
    const char* want;
  } cases[] = {
      {"equal texts: nothing", "a\n", "a\n", ""},
      {"one line changed", "a\nb\nc\n", "a\nB\nc\n", "--- a/f\n+++ b/f\n@@ -1,3 +1,3 @@\n a\n-b\n+B\n c\n"},
      {"no final newline", "a\nb", "a\nc", "--- a/f\n+++ b/f\n@@ -1,2 +1,2 @@\n a\n-b\n\\ No newline at end of file\n+c\n"
                                           "\\ No newline at end of file\n"},
      {"final newline added", "a", "a\n", "--- a/f\n+++ b/f\n@@ -1 +1 @@\n-a\n\\ No newline at end of file\n+a\n"},
      {"crlf kept in the lines", "x\r\ny\r\n", "x\r\nz\r\n", "--- a/f\n+++ b/f\n@@ -1,2 +1,2 @@\n x\r\n-y\r\n+z\r\n"},
      {"a lone carriage return ends a line", "x\ry\r", "x\rz\r", "--- a/f\n+++ b/f\n@@ -1,2 +1,2 @@\n x\r-y\r+z\r"},
      {"empty old range", "", "a\n", "--- a/f\n+++ b/f\n@@ -0,0 +1 @@\n+a\n"},
      {"empty new range after a line", "a\nb\n", "a\n", "--- a/f\n+++ b/f\n@@ -1,2 +1 @@\n a\n-b\n"},
      {"near changes share a hunk", ten, ten_two_changed,
       "--- a/f\n+++ b/f\n@@ -1,10 +1,10 @@\n-a\n+A\n b\n c\n d\n e\n f\n g\n-h\n+H\n i\n j\n"},
      {"context stops at three lines", ten, ten_far_changed, "--- a/f\n+++ b/f\n@@ -1,4 +1,4 @@\n-a\n+A\n b\n c\n d\n"},
      {"far changes make two hunks", twenty, twenty_far,
       "--- a/f\n+++ b/f\n@@ -1,4 +1,4 @@\n-a\n+A\n b\n c\n d\n@@ -17,4 +17,4 @@\n g\n h\n i\n-j\n+J\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(unified_diff(c.before, c.after, "f"), c.want) << c.name;
}

TEST(UnifiedDiff, AbsolutePathJoinsThePrefixesWithOneSlash) {
  // Each header line is 15 characters here, newline included, so 30 covers both.
  EXPECT_EQ(unified_diff("a", "b", "/abs/p.ts").substr(0, 30), "--- a/abs/p.ts\n+++ b/abs/p.ts\n");
  EXPECT_EQ(unified_diff("a", "b", "rel/p.ts").substr(0, 30), "--- a/rel/p.ts\n+++ b/rel/p.ts\n");
}

}  // namespace
}  // namespace qor::write_pipeline
