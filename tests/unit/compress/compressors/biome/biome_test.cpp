// The biome compressor: its matchers, the JSON report's candidate table and grouping, the console
// walk (rule headers in both of biome's forms, position lines, code-frame caps, summary lines), the
// finishing cuts, and the texts it makes of what the pinned biome printed
// (tests/fixtures/compress/biome, written by its capture.py; the expected texts of the long console
// reports stand beside them in expected/).
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "compress/compressors/biome/compressor.h"
#include "compress/compressors/compress_fixtures.h"
#include "compress/compressors/compressor_table.h"

namespace qor::compress::biome {
namespace {

std::string fixture(const std::string& name) { return test::compress_fixture("biome", name); }

std::string lines(const std::vector<std::string>& ls) { return test::joined_lines(ls); }

// Four U+2501 characters, the rule that closes a header line in these tests.
const std::string kBar = "\u2501\u2501\u2501\u2501";

// Runs the output through both entry points, which must agree: the command line may not influence
// the text. The flags are checked here so that every text compared through this helper is covered,
// including those cut at 200 lines.
std::string run(std::string_view output) {
  const BiomeCompressor biome;
  const CompressResult r = biome.compress("biome check .", output);
  EXPECT_EQ(r, biome.compress_output(output));
  // Nothing is capped by class: the result never says that lines were cut.
  EXPECT_TRUE(r.omitted_by_class.empty() && !r.omitted && r.tail_resumable && !r.tail_from_line);
  return r.text;
}

// The word may stand anywhere and may be a path with an extension, as in ".bin/biome.cmd". The
// match is case-sensitive and takes whole words, so "Biome" and "biomejs" are refused.
TEST(BiomeMatcher, TakesAnyWordNamingBiome) {
  const BiomeCompressor biome;
  const struct {
    const char* command;
    bool match;
  } cases[] = {
      {"biome check .", true},       {"npx biome lint", true},   {"pnpm exec biome ci", true},
      {"./node_modules/.bin/biome.cmd format", true},            {"echo biome", true},
      {"biomejs check", false},      {"Biome check", false},     {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(biome.matches(c.command), c.match) << c.command;
  EXPECT_FALSE(biome.is_fallback());
}

// A header needs the rule and, after it on the same line, the bar; a bar on the next line or ahead
// of the rule does not count. A report must be one JSON value with a "diagnostics" or "errors"
// member and nothing but white space around it. The member's own value is not checked: null is
// enough.
TEST(BiomeMatcher, KnowsTheOutputByAHeaderOrReport) {
  const BiomeCompressor biome;
  const struct {
    std::string output;
    bool match;
  } cases[] = {
      {"lint/suspicious/noDebugger " + kBar + "\n", true},
      {"  code-block.js:1:1 lint/suspicious/noDebugger FIXABLE " + kBar + "\n", true},
      {"a.js format/x " + kBar + "\n", true},
      {"a.js lint/x\n" + kBar + "\n", false},
      {"a.js:1:1 " + kBar + " lint/x\n", false},
      {"check " + kBar + "\n", false},
      {R"({"diagnostics": null})", true},
      {R"( {"errors": 1} )", true},
      {R"({"summary": {}})", false},
      {R"({"diagnostics": []} x)", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(biome.matches_output(c.output), c.match) << c.output;
}

TEST(BiomeJson, TakesEachFieldFromItsFirstFittingCandidate) {
  // The span counts bytes, the column characters. In "x = 1\né = y" the second line starts at byte
  // 6 and é takes two bytes, so byte 10 has three characters before it on its line and gives 2:4;
  // counting bytes would give column 5. A span starting at 99 in a five-byte source yields 0:0,
  // and so does a line of -1.
  const struct {
    const char* report;
    // Groups are sorted by byte value, so "B" comes before "a" and "b". Missing fields fall back
    // to <unknown>, 0:0, "error" and "diagnostic", and a diagnostic without a rule goes under
    // "biome", even one that is a bare string.
    std::string text;
  } cases[] = {
      {R"({"diagnostics": []})", "biome: no diagnostics"},
      {R"({"diagnostics": {}, "errors": [{"category": "lint/a"}, {"category": "lint/a"}]})",
       lines({"biome: 2 diagnostics", "lint/a (2)", "  <unknown>:0:0 error diagnostic",
              "  <unknown>:0:0 error diagnostic"})},
      {R"({"diagnostics": [{"category": 7, "rule": "lint/a"}, "bare"]})",
       lines({"biome: 2 diagnostics", "biome (1)", "  <unknown>:0:0 error diagnostic", "lint/a (1)",
              "  <unknown>:0:0 error diagnostic"})},
      {R"({"diagnostics": [{"code": {"value": "lint/c"}, "location": {"range": {"start": {"line": 3.5, "column": 2}},
          "line": 4, "column": 9, "file": "f.ts"}, "level": "warning", "message": {"text": "m"}}]})",
       lines({"biome: 1 diagnostics", "lint/c (1)", "  f.ts:4:2 warning m"})},
      // The path is location.path.file; the position the span's start within sourceCode, in characters.
      {R"({"diagnostics": [{"source": "format", "location": {"path": {"file": "a.js"}, "span": [10, 11],
          "sourceCode": "x = 1\né = y"}, "severity": 2, "description": "d", "message": "not this"}]})",
       lines({"biome: 1 diagnostics", "format (1)", "  a.js:2:4 error d"})},
      {R"({"diagnostics": [{"category": "c", "location": {"path": {"file": "b.js"}, "span": [99, 100],
          "sourceCode": "short"}}]})",
       lines({"biome: 1 diagnostics", "c (1)", "  b.js:0:0 error diagnostic"})},
      {R"({"diagnostics": [{"category": "b", "filePath": "p", "location": {"line": -1}}, {"category": "B", "file": "q",
          "location": {"path": "r", "line": 1, "column": 2}}, {"category": "a", "message": "two\nlines"}]})",
       lines({"biome: 3 diagnostics", "B (1)", "  r:1:2 error diagnostic", "a (1)", "  <unknown>:0:0 error two",
              "lines", "b (1)", "  p:0:0 error diagnostic"})},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.report), c.text) << c.report;
}

// Without a list to read, the output passes through whole, down to spaces and the final newline.
// {"diagnostics": null} is among these although matches_output accepts it, so a match does not
// promise a summary.
TEST(BiomeJson, UnreadableReportIsOnlyCleaned) {
  for (const char* output : {"{}  \n", "{\"diagnostics\": null}\n", "{\"summary\": 1}\n", "{\"diagnostics\": [] \n",
                             "{\"diagnostics\": []}\nThe --json option is unstable\n"}) {
    EXPECT_EQ(run(output), output);
  }
}

TEST(BiomeJson, ShowsTenDiagnosticsARuleAndCutsAtTwoHundredLines) {
  std::string report = R"({"diagnostics": [)";
  for (int i = 0; i < 12; ++i) {
    report += fmt::format(R"({}{{"category": "lint/x", "location": {{"path": "f{}.js"}}}})", i ? "," : "", i);
  }
  report += "]}";
  std::vector<std::string> expected = {"biome: 12 diagnostics", "lint/x (12)"};
  for (int i = 0; i < 10; ++i) expected.push_back(fmt::format("  f{}.js:0:0 error diagnostic", i));
  // 12 diagnostics less the 10 shown leave 2. The rule's header still gives the full count.
  expected.push_back("  +2 more diagnostics for this rule");
  EXPECT_EQ(run(report), lines(expected));

  // 149 rules of two diagnostics each: 1 + 149 * 3 = 448 lines, 200 shown.
  std::string big = R"({"diagnostics": [)";
  for (int i = 0; i < 298; ++i) {
    // i / 2 puts two neighbouring diagnostics under each rule, r000 to r148. The padding to three
    // digits makes the sorted order the numeric one, which the expected ending relies on.
    big += fmt::format(R"({}{{"category": "lint/r{:03}", "message": "m{}"}})", i ? "," : "", i / 2, i);
  }
  big += "]}";
  const std::string text = run(big);
  EXPECT_TRUE(text.ends_with("\n  <unknown>:0:0 error m131\nlint/r066 (2)\n... truncated 248 lines")) << text.substr(text.size() - 200);
}

TEST(BiomeConsole, KeepsBlocksWithThreeCodeFrameLinesAndTheSummary) {
  const std::string header = "src/a.js:1:1 lint/suspicious/noDebugger  FIXABLE  " + kBar;
  std::string frames;
  // Nine frame lines, source lines on even numbers and marker lines on odd ones. Both kinds count
  // towards the limit of three, so "> 0", the first marker and "> 2" remain.
  for (int i = 0; i < 9; ++i) frames += i % 2 ? "    \u2502 ^^^\n" : fmt::format("  > {} \u2502 x\n", i);
  const struct {
    const char* name;
    std::string output;
    std::string text;
  } cases[] = {
      {"header behind a position", "Checked 1 file in 1ms.\n" + header + "\n\n  x Unexpected.\n\n" + frames +
                                       "  i Fix.\n  \nChecked 3 files in 4ms. No fixes applied.\nFound 2 errors.\n",
       lines({header, "", "  x Unexpected.", "", "  > 0 \u2502 x", "    \u2502 ^^^", "  > 2 \u2502 x", "  i Fix.", "  ",
              "", "Checked 3 files in 4ms. No fixes applied.", "Found 2 errors."})},
      {"rule alone and a bare position", "lint/a " + kBar + "\n  one\nsrc/b.ts:12:\n  two\n",
       lines({"lint/a " + kBar, "  one", "src/b.ts:12:", "  two"})},
      {"format and parse headers, Checked inside a block",
       "a.js format " + kBar + "\n  | x\nChecked 2 files in 1ms.\nb.js:1:2 parse " + kBar + "\nSkipped 1 file.\n",
       lines({"a.js format " + kBar, "  | x", "Checked 2 files in 1ms.", "b.js:1:2 parse " + kBar, "", "Skipped 1 file."})},
      {"summary alone", "noise\nChecked 5 files in 2ms. No fixes applied.\nFixed 3 files.\n",
       lines({"Checked 5 files in 2ms. No fixes applied.", "Fixed 3 files."})},
      {"not positions", "a.ts:12\n:12:5\na.ts::5\nonly Checked 2 files in 1ms.\n",
       "a.ts:12\n:12:5\na.ts::5\nonly Checked 2 files in 1ms.\n"},
      {"nothing to read", "Checked 2 files in 1ms.\n", "Checked 2 files in 1ms.\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.output), c.text) << c.name;
}

TEST(BiomeConsole, CutsALongBlockAtTwoHundredLines) {
  std::string output = "a.js:1:1 lint/x " + kBar + "\n";
  for (int i = 0; i < 299; ++i) output += fmt::format("  line {}\n", i);
  const std::string text = run(output);
  EXPECT_TRUE(text.ends_with("\n  line 198\n... truncated 100 lines")) << text.substr(text.size() - 100);
}

TEST(BiomeFixtures, GiveTheirTexts) {
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"json.txt",
       lines({"biome: 4 diagnostics", "lint/correctness/noUnusedVariables (1)",
              "  src/a.js:4:5 warning This variable unused is unused.", "lint/style/useConst (1)",
              "  src/a.js:4:1 warning This let declares a variable that is only assigned once.",
              "lint/suspicious/noDebugger (1)",
              "  src/a.js:1:1 error This is an unexpected use of the debugger statement.",
              "lint/suspicious/noDoubleEquals (1)",
              "  src/a.js:3:7 error Using == may be unsafe if you are relying on type coercion."})},
      {"json_clean.txt", "biome: no diagnostics"},
      // The report with biome's notes on standard error behind it is no JSON value: only cleaned.
      {"json_combined.txt", fixture("json_combined.txt")},
      {"clean.txt", fixture("clean.txt").substr(0, fixture("clean.txt").size() - 1)},
  };
  // The clean run loses just its final newline, while the report with text behind it comes back
  // exactly as it was.
  for (const auto& c : cases) EXPECT_EQ(run(fixture(c.name)), c.text) << c.name;
  for (const char* name : {"check.txt", "lint.txt", "format.txt", "ci.txt"}) {
    const std::string expected = fixture(std::string("expected/") + name);
    // The expected files end with a newline, which the compressed text does not have, so it is
    // added before comparing.
    EXPECT_EQ(run(fixture(name)) + "\n", expected) << name;
  }
}

TEST(BiomeTable, HoldsTheCompressorInItsPlace) {
  const CompressorTable table = builtin_compressors();
  // Has to be an ASSERT: with a shorter table the index below could lie outside it. A new
  // compressor changes this count, and one placed ahead of biome also changes the index 9.
  ASSERT_EQ(table.size(), 17u);
  EXPECT_TRUE(table[9]->matches("npx biome check"));
}

}  // namespace
}  // namespace qor::compress::biome
