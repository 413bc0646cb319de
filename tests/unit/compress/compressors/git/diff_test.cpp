// git diff and git show compaction: the size and hunk thresholds, the 31-line hunk cut, the file
// limit once a diff has 21 hunks, the 16 KiB middle cut on character boundaries, and the exact
// texts made of what real git 2.39 printed (tests/fixtures/compress/git: a commit of 8 files and 25
// hunks, a staged diff of CRLF, long, binary, rename-only and mode-only sections, a warning before
// the first file).
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "compress/compressors/compress_fixtures.h"
#include "compress/compressors/git/compressor.h"
#include "compress/compressors/git/diff.h"
#include "support/text.h"

namespace qor::compress::git {
namespace diff_test {

std::string fixture(const std::string& name) { return test::compress_fixture("git", name); }

std::string joined(const std::vector<std::string>& lines, std::string_view end = "\n") {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) out += lines[i] + (i + 1 < lines.size() ? "\n" : "");
  return lines.empty() ? out : out + std::string(end);
}

void append(std::vector<std::string>& to, const std::vector<std::string>& more) { to.insert(to.end(), more.begin(), more.end()); }

// A file's header lines.
std::vector<std::string> file_header(const std::string& name) {
  return {"diff --git a/" + name + " b/" + name, "index 1111111..2222222 100644", "--- a/" + name, "+++ b/" + name};
}

// A hunk of `lines` lines in all, the "@@" line included: context lines, then `added` "+" and
// `removed` "-" lines at its end.
std::vector<std::string> hunk(int lines, int added = 0, int removed = 0, const std::string& pad = "") {
  std::vector<std::string> h = {fmt::format("@@ -1,{0} +1,{0} @@", lines)};
  for (int i = 1; i < lines - added - removed; ++i) h.push_back(fmt::format(" context {}{}", i, pad));
  for (int i = 0; i < added; ++i) h.push_back(fmt::format("+added {}{}", i, pad));
  for (int i = 0; i < removed; ++i) h.push_back(fmt::format("-removed {}{}", i, pad));
  return h;
}

// `files` files whose hunks of 8 lines add up to `hunks`, spread from the first file on.
std::vector<std::string> files_with_hunks(int files, int hunks) {
  std::vector<std::string> lines;
  for (int f = 0; f < files; ++f) {
    append(lines, file_header(fmt::format("src/f{}.c", f + 1)));
    for (int k = 0; k < hunks / files + (f < hunks % files ? 1 : 0); ++k) append(lines, hunk(8, 1, 1));
  }
  return lines;
}

// The lines of a file section in `lines`: from its "diff --git" line to the next one.
std::vector<std::string> sections_upto(const std::vector<std::string>& lines, int files) {
  std::vector<std::string> out;
  int seen = 0;
  for (const std::string& l : lines) {
    if (l.starts_with("diff --git ") && ++seen > files) break;
    out.push_back(l);
  }
  return out;
}

TEST(GitDiff, SmallDiffsOnlyLoseTrailingWhiteSpace) {
  // Two hunks of 24 lines, each line padded so the text is exactly 5000 bytes; every line ends in
  // blanks and a carriage return.
  auto dirty = [](const std::vector<std::string>& lines) {
    std::string s;
    for (const std::string& l : lines) s += l + " \t\r\n";
    return s;
  };
  std::vector<std::string> two = file_header("a.txt");
  append(two, hunk(24, 2, 2, std::string(60, 'x')));
  append(two, hunk(24, 2, 2, std::string(60, 'y')));
  std::string padded = dirty(two);
  ASSERT_LT(padded.size(), 5000u);
  two.back() += std::string(5000 - padded.size(), 'z');
  padded = dirty(two);
  ASSERT_EQ(padded.size(), 5000u);
  EXPECT_EQ(compress_diff(padded, false), joined(two, ""));

  // A third hunk takes the compaction path, which leaves hunks under 32 lines as they are.
  std::vector<std::string> three = two;
  append(three, hunk(20, 1, 1));
  EXPECT_EQ(compress_diff(dirty(three), false), joined(three, ""));

  // A hunk of 40 lines is kept whole while the diff stays at 5120 bytes or less with two hunks;
  // one byte more and it is cut.
  std::vector<std::string> long_hunk = file_header("b.txt");
  append(long_hunk, hunk(40, 5, 3));
  append(long_hunk, hunk(8));
  std::string text = joined(long_hunk);
  long_hunk[0] += std::string(5120 - text.size(), 'p');
  ASSERT_EQ(joined(long_hunk).size(), 5120u);
  EXPECT_EQ(compress_diff(joined(long_hunk), false), joined(long_hunk, ""));
  long_hunk[0] += "p";
  std::vector<std::string> cut(long_hunk.begin(), long_hunk.begin() + 4 + 31);
  cut.push_back("... +5 -3 in 9 more lines");
  append(cut, hunk(8));
  EXPECT_EQ(compress_diff(joined(long_hunk), false), joined(cut, ""));
}

TEST(GitDiff, HunksKeepThirtyOneLinesAndCountTheRest) {
  const struct {
    int lines, added, removed;
    const char* marker;  // empty: the hunk is kept whole
  } cases[] = {
      {31, 5, 3, ""},
      {32, 1, 0, "... +1 -0 in 1 more lines"},
      {40, 5, 3, "... +5 -3 in 9 more lines"},
      {100, 0, 69, "... +0 -69 in 69 more lines"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> in = file_header("x.c");
    for (int k = 0; k < 3; ++k) append(in, hunk(c.lines, c.added, c.removed));
    std::vector<std::string> want = file_header("x.c");
    for (int k = 0; k < 3; ++k) {
      const std::vector<std::string> h = hunk(c.lines, c.added, c.removed);
      if (*c.marker) {
        want.insert(want.end(), h.begin(), h.begin() + 31);
        want.push_back(c.marker);
      } else {
        append(want, h);
      }
    }
    EXPECT_EQ(compress_diff(joined(in), false), joined(want, "")) << c.lines;
  }
}

TEST(GitDiff, FiveFilesOnceTheDiffHasTwentyOneHunks) {
  // 20 hunks: all 8 files. 21: five, then the count of the rest.
  const std::vector<std::string> twenty = files_with_hunks(8, 20);
  EXPECT_EQ(compress_diff(joined(twenty), false), joined(twenty, ""));
  const std::vector<std::string> many = files_with_hunks(8, 21);
  std::vector<std::string> want = sections_upto(many, 5);
  want.push_back("... and 3 more files changed");
  EXPECT_EQ(compress_diff(joined(many), false), joined(want, ""));

  // Lines before the first file: for diff a file section of their own, for show not counted.
  std::vector<std::string> warned = {"warning: in the working copy of 'x', LF will be replaced by CRLF"};
  append(warned, many);
  std::vector<std::string> diff_want = sections_upto(warned, 4);
  diff_want.push_back("... and 4 more files changed");
  EXPECT_EQ(compress_diff(joined(warned), false), joined(diff_want, ""));
  std::vector<std::string> show_want = sections_upto(warned, 5);
  show_want.push_back("... and 3 more files changed");
  EXPECT_EQ(compress_diff(joined(warned), true), joined(show_want, ""));

  // Without any "diff --git " line the output is one section whose "@@" lines still start hunks;
  // for show it is no file, and nothing is counted either way.
  std::vector<std::string> bare;
  for (int k = 0; k < 25; ++k) append(bare, hunk(33, 2, 0));
  std::vector<std::string> bare_want;
  for (int k = 0; k < 25; ++k) {
    const std::vector<std::string> h = hunk(33, 2, 0);
    bare_want.insert(bare_want.end(), h.begin(), h.begin() + 31);
    bare_want.push_back("... +2 -0 in 2 more lines");
  }
  EXPECT_EQ(compress_diff(joined(bare), false), joined(bare_want, ""));
  EXPECT_EQ(compress_diff(joined(bare), true), joined(bare_want, ""));
  // "diff --git" without its blank starts no file: for diff it joins the lines before the first.
  std::vector<std::string> no_blank = {"diff --git"};
  append(no_blank, many);
  std::vector<std::string> no_blank_want = sections_upto(no_blank, 4);
  no_blank_want.push_back("... and 4 more files changed");
  EXPECT_EQ(compress_diff(joined(no_blank), false), joined(no_blank_want, ""));
}

TEST(GitDiff, LongTextsAreCutAroundTheirMiddleOnCharacterBoundaries) {
  // One file without hunks, 100 KiB of two-byte characters, its first line padded until both cuts
  // fall inside a character.
  std::string row;
  for (int i = 0; i < 60; ++i) row += "\xc3\xa9";
  auto diff_of = [&](std::size_t pad) {
    std::vector<std::string> lines = {"diff --git a/u.txt b/u.txt" + std::string(pad, '!'), "Binary files differ"};
    lines.insert(lines.end(), 850, row);
    return lines;
  };
  auto mid_character = [](const std::string& t, std::size_t at) { return (static_cast<unsigned char>(t[at]) & 0xC0) == 0x80; };
  std::size_t pad = 0;
  while (!mid_character(joined(diff_of(pad), ""), 7168) ||
         !mid_character(joined(diff_of(pad), ""), joined(diff_of(pad), "").size() - 7168)) {
    ASSERT_LT(++pad, 400u);
  }
  const std::vector<std::string> lines = diff_of(pad);
  const std::string text = joined(lines, "");
  ASSERT_GT(text.size(), 100u * 1024);
  const std::size_t tail_cut = text.size() - 7168;
  const std::string want = text.substr(0, 7167) + "\n" +
                           fmt::format("...<truncated {} bytes>...\n", tail_cut + 1 - 7167) + text.substr(tail_cut + 1);
  EXPECT_EQ(compress_diff(joined(lines), false), want);
  EXPECT_EQ(compress_diff(joined(lines), true), want);
}

TEST(GitDiff, RealShowOfEightFilesAndTwentyFiveHunks) {
  const std::string raw = fixture("show_8_files.txt");
  std::vector<std::string> lines;
  for (std::string_view l : text::split_lines(raw)) lines.emplace_back(text::trim_trailing_whitespace(l));
  ASSERT_EQ(lines[4], "    Touch eight files");
  ASSERT_EQ(lines[5], "");  // git indents the message's blank line; the blanks go
  // The header and message, then the first five files whole (their hunks are 8 lines).
  std::vector<std::string> want = sections_upto(lines, 5);
  ASSERT_EQ(want.front().substr(0, 7), "commit ");
  want.push_back("... and 3 more files changed");
  const GitCompressor git;
  EXPECT_EQ(git.compress("git show", raw).text, joined(want, ""));
  // As a diff the same lines count as a sixth file, so only four files follow them.
  std::vector<std::string> as_diff = sections_upto(lines, 4);
  as_diff.push_back("... and 4 more files changed");
  EXPECT_EQ(git.compress("git --no-pager diff HEAD~1", raw).text, joined(as_diff, ""));
}

TEST(GitDiff, RealDiffOfEveryKindOfSection) {
  const std::string raw = fixture("diff_kinds.txt");
  ASSERT_NE(raw.find("crlf line 2\r\n"), std::string::npos);
  std::vector<std::string> lines;
  for (std::string_view l : text::split_lines(raw)) lines.emplace_back(text::trim_trailing_whitespace(l));
  // The long file's hunk: "@@", 3 context lines, 20 removed, 20 added, 3 context lines.
  std::size_t at = 0;
  while (!lines[at].starts_with("@@ -18,26")) ++at;
  std::vector<std::string> want(lines.begin(), lines.begin() + static_cast<long>(at) + 31);
  EXPECT_EQ(want.back(), "+long line 27 rewritten");
  want.push_back("... +13 -0 in 16 more lines");
  want.insert(want.end(), lines.begin() + static_cast<long>(at) + 47, lines.end());
  EXPECT_EQ(want.back(), "new mode 100755");
  EXPECT_NE(std::find(want.begin(), want.end(), "Binary files a/image.bin and b/image.bin differ"), want.end());
  EXPECT_NE(std::find(want.begin(), want.end(), "rename to new_name.txt"), want.end());
  EXPECT_EQ(GitCompressor().compress("git diff --cached", raw).text, joined(want, ""));

  // One hunk after a warning: small, so only trailing white space goes.
  const std::string warned = fixture("diff_warning.txt");
  ASSERT_TRUE(warned.starts_with("warning: in the working copy of 'w.txt'"));
  EXPECT_EQ(GitCompressor().compress("git diff", warned).text, warned.substr(0, warned.size() - 1));
}

}  // namespace diff_test
}  // namespace qor::compress::git
