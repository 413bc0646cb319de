// The eslint compressor: its matchers, the JSON report's lenient reading and counts, the two
// console layouts with the message/rule split, the per-severity caps, and the exact texts it makes
// of what the pinned eslint printed (tests/fixtures/compress/eslint, written by its capture.py).
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "compress/compressors/compress_fixtures.h"
#include "compress/compressors/compressor_table.h"
#include "compress/compressors/eslint/compressor.h"
#include "compress/pipeline.h"
#include "tokenizer/claude.h"

namespace qor::compress::eslint {
namespace {

// The name is bound to the eslint fixture directory. A missing file is recorded as a failure by
// EXPECT_TRUE and not thrown, so the caller carries on with an empty string and its own comparison
// usually fails as well.
std::string fixture(const std::string& name) { return test::compress_fixture("eslint", name); }

// No line feed follows the last line, so an expected text built here also pins that the compressor
// ends its own listing without one.
std::string lines(const std::vector<std::string>& ls) { return test::joined_lines(ls); }

// Tests that go through this helper check the result's bookkeeping as well as its text. The checks
// are EXPECT and not ASSERT because gtest's ASSERT macros return without a value and do not
// compile in a function that returns a result.
CompressResult run(std::string_view output) {
  const EslintCompressor eslint;
  const CompressResult r = eslint.compress("eslint .", output);
  // The command is not read: the output alone gives the same result.
  EXPECT_EQ(r, eslint.compress_output(output));
  // The flags have to agree with the counts. When many_json.txt leaves 5 errors and 2 warnings
  // out, omitted is true and tail_resumable false; when the map is empty, both are the other way
  // round.
  EXPECT_EQ(r.omitted, !r.omitted_by_class.empty());
  EXPECT_EQ(r.tail_resumable, r.omitted_by_class.empty());
  EXPECT_FALSE(r.tail_from_line);
  return r;
}

// Each word is judged by its base name after quotes, directories and a .cmd ending are taken off,
// so './node_modules/.bin/eslint.cmd' counts. The name must be exact and in lower case: eslint_d
// and ESLint are refused, and so is a script name such as 'npm run lint'.
TEST(EslintMatcher, TakesAnyWordNamingEslint) {
  const EslintCompressor eslint;
  const struct {
    const char* command;
    bool match;
  } cases[] = {
      {"eslint .", true},
      {"npx eslint src --ext .ts", true},
      {"pnpm exec eslint", true},
      {"./node_modules/.bin/eslint.cmd", true},
      {"'eslint' src", true},
      {"eslint_d .", false},
      {"npm run lint", false},
      {"ESLint .", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(eslint.matches(c.command), c.match) << c.command;
  EXPECT_FALSE(eslint.is_fallback());
}

// Console text needs a tick or cross followed by a count of problems: the mark alone or the count
// alone is refused. A report must be one whole JSON array, with blanks allowed around it, holding
// an object with both filePath and messages. The type of messages does not matter (3 is accepted)
// and other elements are passed over, but an empty array or trailing text is no match.
TEST(EslintMatcher, KnowsTheOutputByItsProblemsLineOrReport) {
  const EslintCompressor eslint;
  const struct {
    const char* output;
    bool match;
  } cases[] = {
      {"a.js\n  1:1  error  x  no-undef\n\n\u2716 1 problem (1 error, 0 warnings)\n", true},
      {"   \u2714 0 problems\n", true},
      {"\u2716 done\n", false},
      {"1 problem\n", false},
      {R"([{"filePath": "a.js", "messages": []}])", true},
      {R"(  [1, {"filePath": "a.js", "messages": 3}]  )", true},
      {R"([{"filePath": "a.js"}])", false},
      {"[]", false},
      {R"([{"filePath": "a.js", "messages": []}] trailing)", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(eslint.matches_output(c.output), c.match) << c.output;
}

// The headline counts severities 1 and 2 only, while the listing also shows the info findings. In
// the mistyped case, four findings are listed under '1 issues', since -2, the string "2" and the
// bare 9 all become info, and the element "stray" adds nothing. In the last case three findings
// are counted but two listed, because the second b.js element replaced the first; a.js comes first
// as files are sorted.
TEST(EslintJson, ReadsMembersLeniently) {
  const struct {
    const char* report;
    std::string text;
  } cases[] = {
      {"[]", "eslint: no issues"},
      {R"([{"filePath": "a.js", "messages": []}, {"filePath": "b.js"}])", "eslint: no issues"},
      // Severity 0 is read but counts for nothing.
      {R"([{"filePath": "a.js", "messages": [{"severity": 0, "message": "m"}]}])", "eslint: no issues"},
      {R"([{"filePath": "a.js", "messages": [{"severity": 2, "line": 1, "column": 1, "ruleId": null,
          "message": "Parsing error: Unexpected token"}]}])",
       lines({"eslint: 1 issues (1 errors, 0 warnings)", "a.js", "  1:1 error unknown Parsing error: Unexpected token"})},
      // Mistyped members take their defaults; a finding that is no object is an info finding.
      {R"([{"filePath": 7, "messages": [{"severity": 1, "line": 3.5, "column": -1, "ruleId": 4, "message": 5},
          {"severity": -2}, {"severity": "2"}, 9]}, "stray"])",
       lines({"eslint: 1 issues (0 errors, 1 warnings)", "<unknown>", "  0:0 warning unknown", "<unknown>",
              "  0:0 info unknown", "<unknown>", "  0:0 info unknown", "<unknown>", "  0:0 info unknown"})},
      // A second element for a file replaces the first in the listing; both are counted.
      {R"([{"filePath": "b.js", "messages": [{"severity": 2, "line": 1, "column": 2, "ruleId": "r-1", "message": "first"}]},
          {"filePath": "a.js", "messages": [{"severity": 1, "line": 5, "column": 6, "ruleId": "@x/y", "message": "z"}]},
          {"filePath": "b.js", "messages": [{"severity": 1, "line": 3, "column": 4, "ruleId": "r-2", "message": "second"}]}])",
       lines({"eslint: 3 issues (1 errors, 2 warnings)", "a.js", "  5:6 warning @x/y z", "b.js",
              "  3:4 warning r-2 second"})},
  };
  for (const auto& c : cases) {
    const CompressResult r = run(c.report);
    EXPECT_EQ(r.text, c.text) << c.report;
    // A finding lost because its file was listed twice is not reported as omitted; the map stays
    // empty even where the headline says 3 and two are shown.
    EXPECT_TRUE(r.omitted_by_class.empty()) << c.report;
  }
}

// These begin like a report but do not parse as one array: two are unfinished, one has a second
// value after the first, and one has a colour code inside. None may yield findings or the 'no
// issues' line.
TEST(EslintJson, UnreadableReportIsOnlyCleaned) {
  for (const char* output : {"[1, 2  \n", "[1] [2]\n", "[\x1b[31m1]\n\n", "[{\"a\": 1}, \n"}) {
    const CompressResult r = run(output);
    std::string expected = output;
    // The colour sequence is the one thing removed. Both line feeds stay, as do the trailing
    // blanks in the other inputs.
    if (expected.find('\x1b') != std::string::npos) expected = "[1]\n\n";
    EXPECT_EQ(r.text, expected) << output;
  }
}

TEST(EslintJson, CapsErrorsAtTwentyAndWarningsAtTen) {
  // The real report of 25 errors and 12 warnings over three files.
  const CompressResult r = run(fixture("many_json.txt"));
  // The headline gives the totals before the caps, 25 + 12 = 37, so a reader can tell that the
  // listing below is shortened.
  const std::vector<std::string> expected_head = {
      "eslint: 37 issues (25 errors, 12 warnings)", "/sample/src/many_0.js",
      "  1:1 error no-undef 'undefinedName0' is not defined."};
  std::vector<std::string> got;
  std::istringstream in(r.text);
  for (std::string l; std::getline(in, l);) got.push_back(l);
  // One headline, then a file line and a finding line for each of the 20 + 10 findings kept, 61
  // lines in all. This has to be an ASSERT, as the iterator range and back() below rely on those
  // lines being there.
  ASSERT_EQ(got.size(), 1u + 2 * 30);
  EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 3), expected_head);
  std::size_t errors = 0, warnings = 0;
  // Finding lines sit at the even indexes from 2 to 60, with their file names at the odd ones, so
  // the step of two keeps paths out of the severity search.
  for (std::size_t i = 2; i < got.size(); i += 2) {
    errors += got[i].find(" error ") != std::string::npos;
    warnings += got[i].find(" warning ") != std::string::npos;
  }
  EXPECT_EQ(errors, 20u);
  EXPECT_EQ(warnings, 10u);
  // Files in byte order: the last shown warning is many_2.js's second one.
  EXPECT_EQ(got.back(), "  9:30 warning no-unused-vars 'spare9' is assigned a value but never used.");
  // 25 - 20 = 5 errors and 12 - 10 = 2 warnings. Comparing the whole map also shows that no other
  // class gets an entry.
  EXPECT_EQ(r.omitted_by_class, (std::map<LineClass, std::uint64_t>{{LineClass::error, 5}, {LineClass::warning, 2}}));
  EXPECT_TRUE(r.omitted);
}

// An indented finding belongs to the last header, whereas a one-line finding carries its own path
// and leaves that header in force: after b.js:+1:2, the indented 3:4 still goes to a.js. After a
// single space, a last word is taken as the rule when it looks like no-x, x/y or @scope/rule,
// while plain 'semi' stays in the message and the rule is 'unknown'. If neither a finding nor a
// summary is read, the text is only cleaned, which keeps its final line feed and folds the four
// 'again' lines into one and '... (3 more)'.
TEST(EslintConsole, ReadsBothLayoutsAndSplitsRules) {
  const struct {
    const char* name;
    std::string output;
    std::string text;
  } cases[] = {
      {"stylish", "/repo/src/a.js\n  1:10  error  'x' is not defined.  no-undef\n\n\u2716 1 problem (1 error, 0 warnings)\n",
       lines({"/repo/src/a.js", "  1:10 error no-undef 'x' is not defined.", "\u2716 1 problem (1 error, 0 warnings)"})},
      {"one line without a header", "src/a.js:4:2: warning Unexpected console statement no-console\n",
       lines({"src/a.js", "  4:2 warning no-console Unexpected console statement"})},
      {"one line leaves the current file", "a.js\nb.js:+1:2: error m x/y\n  3:4 warning n\n",
       lines({"a.js", "  3:4 warning unknown n", "b.js", "  1:2 error x/y m"})},
      {"plain last word stays in the message", "a.js\n  1:1 warning Missing semicolon. semi\n  2:1 error Bad @scope/rule\n",
       lines({"a.js", "  1:1 warning unknown Missing semicolon. semi", "a.js", "  2:1 error @scope/rule Bad"})},
      {"indented finding before any header", "  1:1  error  x  no-undef\n\u2716 1 problem\n", "\u2716 1 problem"},
      {"fix hint is not a header",
       "a.js\n  1:1 error m no-x\n  2 errors and 0 warnings potentially fixable with the `--fix` option.\n  2:2 error n no-y\n",
       lines({"a.js", "  1:1 error no-x m", "a.js", "  2:2 error no-y n"})},
      {"Oops line becomes the file", "Oops! Something went wrong.\n  1:2 error boom no-z\n",
       lines({"Oops! Something went wrong.", "  1:2 error no-z boom"})},
      {"not numbers", "a.js\n  1:x error m no-x\n  :1 error m no-x\n  1: error m no-x\n  1:1 fatal m no-x\n",
       "a.js\n  1:x error m no-x\n  :1 error m no-x\n  1: error m no-x\n  1:1 fatal m no-x\n"},
      {"last summary wins", "\u2716 3 problems\nnoise\n\u2714 0 problems\n", "\u2714 0 problems"},
      {"nothing readable", "just text  \nagain\nagain\nagain\nagain\n", "just text  \nagain\n... (3 more)\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.output).text, c.text) << c.name;
}

// Errors and warnings have separate caps, so 25 errors in front do not use up the room for
// warnings.
TEST(EslintConsole, CapsFindingsAndKeepsTheSummary) {
  std::string output = "big.js\n";
  for (int i = 1; i <= 25; ++i) output += fmt::format("  {}:1  error  e{}  no-e\n", i, i);
  for (int i = 1; i <= 12; ++i) output += fmt::format("  {}:2  warning  w{}  no-w\n", i, i);
  // The info finding enters neither the omitted counts nor eslint's total of 37, and the text must
  // still end with w10 and the summary although this line comes after the warnings.
  output += "  1:3  info  i  no-i\n\n\u2716 37 problems (25 errors, 12 warnings)\n";
  const CompressResult r = run(output);
  EXPECT_EQ(r.omitted_by_class, (std::map<LineClass, std::uint64_t>{{LineClass::error, 5}, {LineClass::warning, 2}}));
  // The file name is repeated before each finding, even when the file has not changed.
  EXPECT_TRUE(r.text.starts_with("big.js\n  1:1 error no-e e1\nbig.js\n")) << r.text;
  EXPECT_TRUE(r.text.ends_with("  10:2 warning no-w w10\n\u2716 37 problems (25 errors, 12 warnings)")) << r.text;
}

// The stylish layout names each file once; the compressor's text names it on every line and would
// cost more than eslint's own: the task gets eslint's text instead.
TEST(EslintFixtures, AStylishReportIsNotMadeLonger) {
  const CompressionPipeline pipeline(builtin_compressors(), std::make_shared<std::atomic<bool>>(true),
                                     std::make_shared<FilterSlot>());
  const std::string raw = fixture("stylish.txt");
  // This precondition gives the next check its meaning: the compressor's own text really costs
  // more tokens, so getting the raw text back is the pipeline's choice. If the fixture changes and
  // this no longer holds, the test stops here.
  ASSERT_GT(tokenizer::claude::count_tokens(run(raw).text), tokenizer::claude::count_tokens(raw));
  EXPECT_EQ(pipeline.compress_command_output("npx eslint src", raw).text, raw);
  // The JSON report still comes back reduced.
  const std::string json = fixture("json.txt");
  EXPECT_TRUE(pipeline.compress_command_output("npx eslint -f json src", json).text.starts_with("eslint: 9 issues"));
}

// The stylish and JSON fixtures hold the same nine findings, and their texts differ in the
// headline or summary and in the final full stop, which eslint's stylish layout drops itself. Two
// findings at the same place, such as 6:1 in app.js, are both kept.
TEST(EslintFixtures, GiveTheirExactTexts) {
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"stylish.txt",
       lines({"/sample/src/app.js", "  1:14 warning semi Missing semicolon",
              "/sample/src/app.js", "  2:20 error no-undef 'items' is not defined",
              "/sample/src/app.js", "  3:18 error eqeqeq Expected '===' and instead saw '=='",
              "/sample/src/app.js", "  6:1 error no-undef 'console' is not defined",
              "/sample/src/app.js", "  6:1 warning no-console Unexpected console statement",
              "/sample/src/util/format.js", "  2:7 warning no-unused-vars 'unused' is assigned a value but never used",
              "/sample/src/util/format.js", "  2:7 warning prefer-const 'unused' is never reassigned. Use 'const' instead",
              "/sample/src/util/format.js", "  3:3 error no-debugger Unexpected 'debugger' statement",
              "/sample/src/util/format.js", "  4:39 warning semi Missing semicolon",
              "\u2716 9 problems (4 errors, 5 warnings)"})},
      {"json.txt",
       lines({"eslint: 9 issues (4 errors, 5 warnings)",
              "/sample/src/app.js", "  1:14 warning semi Missing semicolon.",
              "/sample/src/app.js", "  2:20 error no-undef 'items' is not defined.",
              "/sample/src/app.js", "  3:18 error eqeqeq Expected '===' and instead saw '=='.",
              "/sample/src/app.js", "  6:1 error no-undef 'console' is not defined.",
              "/sample/src/app.js", "  6:1 warning no-console Unexpected console statement.",
              "/sample/src/util/format.js", "  2:7 warning no-unused-vars 'unused' is assigned a value but never used.",
              "/sample/src/util/format.js", "  2:7 warning prefer-const 'unused' is never reassigned. Use 'const' instead.",
              "/sample/src/util/format.js", "  3:3 error no-debugger Unexpected 'debugger' statement.",
              "/sample/src/util/format.js", "  4:39 warning semi Missing semicolon."})},
      {"clean_json.txt", "eslint: no issues"},
      {"parse_error.txt",
       lines({"/sample/src/broken.js", "  1:10 error unknown Parsing error: Unexpected token (",
              "\u2716 1 problem (1 error, 0 warnings)"})},
      {"parse_error_json.txt",
       lines({"eslint: 1 issues (1 errors, 0 warnings)", "/sample/src/broken.js",
              "  1:10 error unknown Parsing error: Unexpected token ("})},
      // Neither layout: returned as eslint printed it.
      {"config_error.txt", fixture("config_error.txt")},
      {"unix.txt", fixture("unix.txt")},
  };
  for (const auto& c : cases) EXPECT_EQ(run(fixture(c.name)).text, c.text) << c.name;
  // The stylish report of 25 errors and 12 warnings: capped as the JSON one is, eslint's line last.
  const CompressResult many = run(fixture("many.txt"));
  EXPECT_EQ(many.omitted_by_class, (std::map<LineClass, std::uint64_t>{{LineClass::error, 5}, {LineClass::warning, 2}}));
  // The leading line feed in the expected ending makes sure that the summary stands on a line of
  // its own after the last finding.
  EXPECT_TRUE(many.text.ends_with("\n\u2716 37 problems (25 errors, 12 warnings)")) << many.text;
}

TEST(EslintTable, HoldsTheCompressorInItsPlace) {
  const CompressorTable table = builtin_compressors();
  // The size is asserted before the table is indexed, so a shorter table fails here instead of
  // being read past its end.
  ASSERT_EQ(table.size(), 17u);
  // Position 7 is also listed in compressor_table_test.cpp among the compressors that ignore their
  // command, so a change in the table's order has to be carried into both tests.
  EXPECT_TRUE(table[7]->matches("npx eslint ."));
  EXPECT_FALSE(table[7]->is_fallback());
}

}  // namespace
}  // namespace qor::compress::eslint
