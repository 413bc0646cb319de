// The tsc compressor: its matcher, the file of a diagnostic line, the per-file and file caps and
// their order, and the exact texts it makes of what real tsc 5.9 printed
// (tests/fixtures/compress/tsc, written by its capture.py).
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "compress/compressors/compress_fixtures.h"
#include "compress/compressors/tsc/compressor.h"
#include "support/text.h"

namespace qor::compress::tsc {
namespace {

std::string fixture(const std::string& name) { return test::compress_fixture("tsc", name); }

// Runs one output through the compressor and returns its text, checking on the way that nothing is
// reported as omitted, that the tail is resumable without a starting line, and that
// compress_output gives a result equal to compress with a command line. The EXPECTs do not end the
// helper, so a caller still compares the text after one fails.
std::string run(std::string_view output) {
  const TscCompressor tsc;
  const CompressResult r = tsc.compress("tsc --noEmit", output);
  EXPECT_TRUE(r.omitted_by_class.empty() && !r.omitted && r.tail_resumable && !r.tail_from_line);
  EXPECT_EQ(tsc.compress_output(output), r);
  return r.text;
}

// Puts a newline between lines and none after the last, the shape of the compressor's grouped
// text: {"a", "b"} gives "a\nb", an empty list gives "".
std::string joined(const std::vector<std::string>& ls) {
  std::string out;
  for (std::size_t i = 0; i < ls.size(); ++i) out += (i ? "\n" : "") + ls[i];
  return out;
}

std::string diag(std::string_view file, int line) {
  return fmt::format("{}({},5): error TS2322: Type 'string' is not assignable to type 'number'.", file, line);
}

TEST(TscMatcher, TakesTheWordTscAnywhereAsItStands) {
  const struct {
    const char* command;
    bool match;
  } cases[] = {
      {"tsc --noEmit", true},       {"npx tsc -p .", true},       {"pnpm exec tsc", true},
      {"tsc", true},                {"vue-tsc --noEmit", false},  {"./node_modules/.bin/tsc", false},
      {"tsc.cmd", false},           {"'tsc'", false},             {"", false},
  };
  // The cases pin down a whole-word test: tsc must stand between blanks or the ends of the
  // command, so a hyphenated name, a path before it, a suffix or quotes around it make it fail.
  const TscCompressor tsc;
  for (const auto& c : cases) EXPECT_EQ(tsc.matches(c.command), c.match) << c.command;
  EXPECT_FALSE(tsc.is_fallback());
  EXPECT_TRUE(tsc.matches_output("x\nerror TS6053: File 'a.ts' not found.\n"));
  EXPECT_FALSE(tsc.matches_output("src/a.ts:3:5 - error TS2322: x\n"));
}

TEST(TscLines, FileAndDiagnosticTests) {
  const struct {
    const char* line;
    std::optional<std::string_view> file;
    bool diagnostic;
  } cases[] = {
      {"src/a.ts(3,5): error TS2322: x", "src/a.ts", true},
      {"  src/a.ts(3): error TS2322: x", "  src/a.ts", true},
      {"app/(shop)/page.tsx(3,5): error TS2304: Cannot find name 'x'.", "app/(shop)/page.tsx", true},
      {"app/(shop)/[id]/(x)/p.tsx(12,1): error TS1: y", "app/(shop)/[id]/(x)/p.tsx", true},
      {"a.ts(3,5,7): error TS1: x", "a.ts", true},
      {"a.ts(3,,5): error TS1: x", std::nullopt, false},
      {"a.ts(,5): error TS1: x", std::nullopt, false},
      {"a.ts(): error TS1: x", std::nullopt, false},
      {"a.ts(3,x): error TS1: x", std::nullopt, false},
      {"a.ts 3,5): error TS1: x", std::nullopt, false},
      {"src/a.ts:3:5 - error TS2322: x", std::nullopt, false},  // the pretty format
      {"error TS6053: File 'x' not found.", std::nullopt, true},
      {"   error TS18003: No inputs were found", std::nullopt, true},
      {"error TS: x", std::nullopt, false},
      {"error TSx1: x", std::nullopt, false},
      {"error TS", std::nullopt, false},
      {"Found 3 errors in 2 files.", std::nullopt, false},
  };
  // Both functions see the same line because a diagnostic need not have a file: "error TS6053:
  // ..." gives no file but true. Where there is a file, it is cut before the parenthesis that
  // holds the position, so the "(shop)" and "(x)" of a path stay in the name, as do leading
  // blanks.
  for (const auto& c : cases) {
    EXPECT_EQ(diagnostic_file(c.line), c.file) << c.line;
    EXPECT_EQ(is_diagnostic_line(c.line), c.diagnostic) << c.line;
  }
}

TEST(TscCompress, GroupsByFileInByteOrderWithCaps) {
  // Files in byte order, each file's lines in output order; the other lines go.
  EXPECT_EQ(run(diag("src/b.ts", 2) + "\n  more text\n" + diag("src/a.ts", 9) + "\n" + diag("src/b.ts", 1) + "\n" +
                diag("src/B.ts", 1) + "\n"),
            joined({diag("src/B.ts", 1), diag("src/a.ts", 9), diag("src/b.ts", 2), diag("src/b.ts", 1)}));

  // 30 lines of one file are kept; 31 become 10 and a count.
  std::vector<std::string> thirty;
  for (int i = 1; i <= 30; ++i) thirty.push_back(diag("a.ts", i));
  EXPECT_EQ(run(joined(thirty)), joined(thirty));
  std::vector<std::string> with_31 = thirty;
  with_31.push_back(diag("a.ts", 31));
  // At 31 the text falls back to the first 10 lines, not to 30, so the count is 31 - 10 = 21.
  std::vector<std::string> cut(thirty.begin(), thirty.begin() + 10);
  cut.push_back("... and 21 more errors in this file");
  EXPECT_EQ(run(joined(with_31)), joined(cut));

  // 20 files are all shown; from 21 on, the first 10 in name order, the file-less lines, the count
  // of the rest and the compiler's count line searched from the end.
  auto files = [](int n) {
    std::vector<std::string> ls;
    // Files come in descending order so that unsorted text would fail. The two-digit padding makes
    // byte order equal numeric order; without it f10.ts would sort before f2.ts.
    for (int i = n; i >= 1; --i) ls.push_back(diag(fmt::format("f{:02}.ts", i), 1));
    return ls;
  };
  std::vector<std::string> twenty = files(20);
  std::vector<std::string> twenty_sorted(twenty.rbegin(), twenty.rend());
  EXPECT_EQ(run(joined(twenty)), joined(twenty_sorted));
  std::vector<std::string> out25 = files(25);
  // The file-less error lands between f23.ts and f22.ts here, yet is expected after the ten file
  // groups: its place in the input does not carry over.
  out25.insert(out25.begin() + 3, "error TS6053: File 'gone.ts' not found.");
  // Of the two count lines the later one must win, found by going backwards past "tail text"; its
  // two trailing spaces are dropped in the expected text.
  out25.push_back("Found 40 errors in 25 files.");
  out25.push_back("");
  out25.push_back("Found 2 errors in 2 files.  ");
  out25.push_back("tail text");
  std::vector<std::string> want;
  for (int i = 1; i <= 10; ++i) want.push_back(diag(fmt::format("f{:02}.ts", i), 1));
  want.push_back("error TS6053: File 'gone.ts' not found.");
  want.push_back("... and 15 more files with errors");
  want.push_back("Found 2 errors in 2 files.");
  EXPECT_EQ(run(joined(out25)), joined(want));
  // The smallest number over the cap: 21 files also shrink to 10, hence 11 more, where 20 were
  // shown whole.
  std::vector<std::string> out21 = files(21);
  EXPECT_NE(run(joined(out21)).find("... and 11 more files with errors"), std::string::npos);
}

TEST(TscCompress, SummaryAndCleanRuns) {
  const std::string one = diag("src/a.ts", 3);
  const struct {
    std::string output;
    std::string want;
  } cases[] = {
      // The count line needs " errors" and " files": a single error's does not qualify.
      {one + "\nFound 1 error in src/a.ts:3\n", one},
      {one + "\n  Found 2 errors in 1 files\n", one + "\n  Found 2 errors in 1 files"},
      {"", "No errors. [cmpqor]"},
      {" \n\t\n", "No errors. [cmpqor]"},
      {"[12:00:00 AM] Found 0 errors. Watching for file changes.\n", "No errors. [cmpqor]"},
      // Without plain diagnostics: escapes go, repeated lines collapse, nothing is cut.
      {"\x1b[96msrc/a.ts\x1b[0m:3:5 - error TS2322: x\nsame\nsame\nsame\nsame\n",
       "src/a.ts:3:5 - error TS2322: x\nsame\n... (3 more)\n"},
      // Trailing white space and carriage returns go from kept lines.
      {"error TS18003: No inputs were found.  \r\n", "error TS18003: No inputs were found."},
  };
  // Two paths meet in these cases. Grouped diagnostics come back without a final newline, while
  // output that holds text but no plain diagnostic keeps its own: there four "same" lines become
  // one and "(3 more)". Blank output and a zero count give the fixed no-errors text instead.
  for (const auto& c : cases) EXPECT_EQ(run(c.output), c.want) << c.output;
}

TEST(TscFixtures, RealOutputs) {
  const std::string e31_text = fixture("errors_31.txt");
  // The views point into e31_text, which therefore has to be a named string that outlives them;
  // the next line copies them into strings for joined.
  const std::vector<std::string_view> e31_views = text::split_lines(e31_text);
  const std::vector<std::string> e31(e31_views.begin(), e31_views.end());
  // Guards the iterator arithmetic below, which reaches index 31: it keeps indexes 0 to 9, counts
  // the 21 lines from 10 to 30, and appends the last two, 31 and 32, uncut.
  ASSERT_EQ(e31.size(), 33u);
  std::vector<std::string> want31(e31.begin(), e31.begin() + 10);
  want31.push_back("... and 21 more errors in this file");
  want31.insert(want31.end(), e31.begin() + 31, e31.end());
  EXPECT_EQ(run(fixture("errors_31.txt")), joined(want31));

  const std::string e30 = fixture("errors_30.txt");
  EXPECT_EQ(text::split_lines(e30).size(), 30u);
  EXPECT_EQ(run(e30), text::trim_trailing_whitespace(e30));
  const std::string f20 = fixture("files_20.txt");
  EXPECT_EQ(run(f20), text::trim_trailing_whitespace(f20));

  // 25 files, the odd ones with two errors: f01 to f10 and the count of the other 15.
  std::vector<std::string> want25;
  for (int i = 1; i <= 10; ++i) {
    // 1 + i % 2 gives two lines for odd i and one for even i, so ten files make 15 lines: the cap
    // counts files, not lines.
    for (int line = 1; line <= 1 + i % 2; ++line) {
      want25.push_back(fmt::format("src/f{:02}.ts({},14): error TS2322: Type 'string' is not assignable to type "
                                   "'number'.",
                                   i, line));
    }
  }
  want25.push_back("... and 15 more files with errors");
  EXPECT_EQ(run(fixture("files_25.txt")), joined(want25));

  EXPECT_EQ(run(fixture("one_error.txt")),
            "src/a.ts(2,14): error TS2322: Type 'string' is not assignable to type 'number'.");
  // '(' sorts before 'l' in byte order, which puts the route group ahead of app/layout.tsx.
  EXPECT_EQ(run(fixture("route_group.txt")),
            "app/(shop)/page.tsx(2,10): error TS2304: Cannot find name 'missingName'.\n"
            "app/layout.tsx(1,14): error TS2322: Type 'string' is not assignable to type 'number'.");
  EXPECT_EQ(run(fixture("no_inputs.txt")),
            "error TS18003: No inputs were found in config file '/sample/none/tsconfig.json'. Specified 'include' "
            "paths were '[\"src/**/*.ts\"]' and 'exclude' paths were '[]'.");
  EXPECT_EQ(run(fixture("file_not_found.txt")), "error TS6053: File '/sample/missing/src/gone.ts' not found.");
  EXPECT_EQ(run(fixture("clean.txt")), "No errors. [cmpqor]");
  EXPECT_EQ(run(fixture("watch_clean.txt")), "No errors. [cmpqor]");
  // The pretty format is not recognised: only its escapes go.
  EXPECT_EQ(run(fixture("pretty.txt")),
            "src/a.ts:2:14 - error TS2322: Type 'string' is not assignable to type 'number'.\n\n"
            "2 export const b: number = \"two\";\n"
            "               ~\n\n\n"
            "Found 1 error in src/a.ts:2\n\n");
}

}  // namespace
}  // namespace qor::compress::tsc
