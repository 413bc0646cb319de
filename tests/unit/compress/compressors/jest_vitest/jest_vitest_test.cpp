// The jest and vitest compressor: its matchers and tool name, the JSON report's lenient reading
// (fallbacks for names and messages, files failing as a whole, the failure cap), the console walk
// (check-mark lines inside a one-file FAIL block, filler lines, vitest's colon-less count line, a
// summary line ending the output), and the exact texts made of what real jest 30 and vitest 4
// printed (tests/fixtures/compress/jest_vitest, written by
// tests/fixtures/compress/projects/capture_js.py).
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "compress/compressors/compress_fixtures.h"
#include "compress/compressors/jest_vitest/compressor.h"
#include "support/text.h"

namespace qor::compress::jest_vitest {
namespace jest_vitest_test {

std::string fixture(const std::string& name) { return test::compress_fixture("jest_vitest", name); }

// The fixture's lines that are not blank, without trailing white space, joined.
std::string nonblank_lines(const std::string& text) {
  // Blank lines are skipped and a newline goes in front of each kept line but the first, so the
  // result never ends in one: "a  \n\n  b\n" becomes "a\n  b". The compressor's texts also end
  // without a newline, so the two can be compared directly.
  std::string out;
  for (std::string_view l : text::split_lines(text)) {
    // Only the right side is trimmed. The indentation has to survive, because the tests compare it
    // byte for byte.
    l = text::trim_trailing_whitespace(l);
    if (text::trim_whitespace(l).empty()) continue;
    out += (out.empty() ? "" : "\n") + std::string(l);
  }
  return out;
}

// One const object serves all the tests here, so only const methods can be called on it.
const JestVitestCompressor kJest;

// The command rows show that a whole word has to name the tool. A path before it, quotes around it
// and a lower-case .cmd after it are accepted, while "vitest-run", "Jest" and "jest.CMD" are not.
TEST(JestVitestMatcher, WordsToolNamesAndOutputs) {
  const struct {
    const char* command;
    bool match;
  } commands[] = {
      {"jest", true},         {"npx jest --ci", true},   {"yarn vitest run", true}, {"pnpm exec vitest", true},
      {"./node_modules/.bin/jest.cmd", true}, {"'vitest'", true}, {"npm test", false}, {"vitest-run", false},
      {"Jest", false},        {"jest.CMD", false},       {"", false},
  };
  for (const auto& c : commands) EXPECT_EQ(kJest.matches(c.command), c.match) << c.command;
  EXPECT_FALSE(kJest.is_fallback());

  // With no failures in it, this report compresses to its headline alone, so the checks below
  // differ in nothing but the tool name at the front.
  const std::string report = R"({"numTotalTests": 40, "numPassedTests": 40, "numFailedTests": 0, "testResults": []})";
  EXPECT_EQ(kJest.compress("npx jest --json", report).text, "jest: 40 pass, 0 fail (out of 40)");
  EXPECT_EQ(kJest.compress("vitest run --reporter=json", report).text, "vitest: 40 pass, 0 fail (out of 40)");
  // Both tool names stand in this command, and jest, the first of them, gives the name.
  EXPECT_EQ(kJest.compress("npx jest vitest", report).text, "jest: 40 pass, 0 fail (out of 40)");
  // By output alone a report has no console summary, so it is vitest's.
  EXPECT_EQ(kJest.compress_output(report).text, "vitest: 40 pass, 0 fail (out of 40)");

  // A console text needs two summary lines to be recognised: "Test Files" with "Duration", or
  // "Test Suites" with "Tests". Either first line alone is refused. A report may have blanks
  // before it, but it must be an object at the top level and hold more than the total, so the same
  // report wrapped in an array does not match.
  const struct {
    std::string output;
    bool match;
  } outputs[] = {
      {" Test Files  1 passed (1)\n   Duration  1s\n", true},
      {"Test Suites: 1 passed, 1 total\nTests:       1 passed, 1 total\n", true},
      {"Test Suites: 1 passed, 1 total\n", false},
      {"Test Files  1 passed (1)\n", false},
      {"  " + report, true},
      {R"({"numTotalTests": 1})", false},
      {"[" + report + "]", false},
      {"{not json", false},
  };
  for (const auto& c : outputs) EXPECT_EQ(kJest.matches_output(c.output), c.match) << c.output;
  // The tool is named by the console summary it has.
  EXPECT_EQ(kJest.compress_output("Test Suites: 1 failed\nTests: 1 failed\nFAIL a.test.js\n  x\n").text,
            kJest.compress("jest", "Test Suites: 1 failed\nTests: 1 failed\nFAIL a.test.js\n  x\n").text);
}

TEST(JestVitestJson, LenientReadingAndFallbacks) {
  // The headline repeats the report's own count fields and is not worked out from the listed
  // tests. Rows without those fields therefore say "0 pass, 0 fail (out of 0)" even with FAIL
  // lines below, and a negative, fractional or quoted count also reads as 0.
  const struct {
    const char* name;
    std::string report, want;
  } cases[] = {
      {"message lines", R"({"numTotalTests":2,"numPassedTests":1,"numFailedTests":1,"testResults":[{"name":"/repo/src/math.test.ts",
        "assertionResults":[{"status":"failed","fullName":"math > adds","failureMessages":["Expected: 3\n\n  Received: 4   "]}]}]})",
       "jest: 1 pass, 1 fail (out of 2)\nFAIL math.test.ts > math > adds\n  Expected: 3\n    Received: 4"},
      {"empty full name, blank title", R"({"testResults":[{"name":"/repo/src/math.test.ts",
        "assertionResults":[{"status":"failed","fullName":"","title":"   "}]}]})",
       "jest: 0 pass, 0 fail (out of 0)\nFAIL math.test.ts"},
      {"title, then the default name", R"({"testResults":[{"name":"a.test.js","assertionResults":[
        {"status":"failed","fullName":7,"title":" t "},{"status":"failed"},{"status":"passed","title":"ok"},{"status":"FAILED"}]}]})",
       "jest: 0 pass, 0 fail (out of 0)\nFAIL a.test.js > t\nFAIL a.test.js > failed test"},
      {"failureMessage when the list gives no line", R"({"testResults":[{"name":"a.test.js","assertionResults":[
        {"status":"failed","title":"t","failureMessages":[],"failureMessage":"boom"},
        {"status":"failed","title":"u","failureMessages":["  ", 3],"failureMessage":"bang\n"},
        {"status":"failed","title":"v","failureMessages":["one","two\n\nthree"],"failureMessage":"unused"}]}]})",
       "jest: 0 pass, 0 fail (out of 0)\nFAIL a.test.js > t\n  boom\nFAIL a.test.js > u\n  bang\nFAIL a.test.js > v\n  one\n  two\n  three"},
      {"file failing as a whole", R"({"numTotalTests":0,"testResults":[{"name":"/repo/src/broken.test.ts","status":"failed",
        "assertionResults":[],"message":"Test suite failed to run\n  Cannot find module"},{"status":"failed"},
        {"name":"/x/ok.test.ts","status":"passed"},{},[],"x"]})",
       "jest: 0 pass, 0 fail (out of 0)\nFAIL /repo/src/broken.test.ts\n  Test suite failed to run\n    Cannot find module\n"
       "FAIL <unknown>"},
      {"counts of the wrong type", R"({"numTotalTests":-1,"numPassedTests":2.0,"numFailedTests":"1","testResults":{}})",
       "jest: 0 pass, 0 fail (out of 0)"},
      {"invalid JSON: the plain clean-up, trailing blanks kept", "{\"numTotalTests\": \nx\nx\nx\nx  \n",
       "{\"numTotalTests\": \nx\nx\nx\nx  \n"},
  };
  for (const auto& c : cases) {
    const CompressResult r = kJest.compress("jest --json", c.report);
    EXPECT_EQ(r.text, c.want) << c.name;
    // No row comes near the failure cap, so nothing may be reported as left out, not even for the
    // report that does not parse.
    EXPECT_TRUE(r.omitted_by_class.empty()) << c.name;
  }

  // The string stays open after the start of the assertion list. The loop adds 25 failed tests,
  // and the brackets that close the list, the file, the results and the report come after it.
  std::string many = R"({"numTotalTests":25,"numFailedTests":25,"testResults":[{"name":"/r/t.test.js","assertionResults":[)";
  // The report has no numPassedTests, hence "0 pass". This text has no newline at its end because
  // each expected failure brings its own in front.
  std::string want = "vitest: 0 pass, 25 fail (out of 25)";
  for (int i = 1; i <= 25; ++i) {
    // Doubled braces are fmt's way to write a literal brace. The first placeholder takes the comma
    // between entries, so the second round adds
    // ,{"status":"failed","title":"t2","failureMessages":["m2"]}.
    many += fmt::format(R"({}{{"status":"failed","title":"t{}","failureMessages":["m{}"]}})", i > 1 ? "," : "", i, i);
    // Only the first 20 failures are expected in the text, in report order and each with its
    // message line.
    if (i <= 20) want += fmt::format("\nFAIL t.test.js > t{}\n  m{}", i, i);
  }
  many += "]}]}";
  const CompressResult r = kJest.compress("vitest --reporter=json", many);
  EXPECT_EQ(r.text, want);
  // 25 failures less the 20 shown leaves 5. The text itself has no line about the cut, so this map
  // is where a caller learns of it.
  EXPECT_EQ(r.omitted_by_class, (std::map<LineClass, std::uint64_t>{{LineClass::failure, 5}}));
}

TEST(JestVitestConsole, BlocksFillersAndSummaries) {
  // Each row gives a whole console text and the whole result. Blank lines go in the rows where a
  // FAIL block is recognised, while indentation stays. In the last row neither "FAILED a" nor a
  // bare "FAIL" is kept, but "PASS" followed by a tab is.
  const struct {
    const char* name;
    std::string in, want;
  } cases[] = {
      {"a failing run drops its passes",
       "Determining test suites to run...\nPASS src/a.test.ts\n  \xe2\x9c\x93 works (3 ms)\nFAIL src/b.test.ts\n  \xe2\x97\x8f b fails\n"
       "    at x (b.test.ts:1:1)\n\nTests: 1 failed, 1 passed, 2 total\n",
       "FAIL src/b.test.ts\n  \xe2\x97\x8f b fails\n    at x (b.test.ts:1:1)\nTests: 1 failed, 1 passed, 2 total"},
      {"check marks stay in a one-file block",
       "FAIL ./m.test.js\n  m\n    \xe2\x9c\x93 a (1 ms)\n    \xe2\x9c\x95 b (2 ms)\n\n  \xe2\x97\x8f m \xe2\x80\xba b\n\n    Expected: 5\n\n"
       "Test Suites: 1 failed, 1 total\n",
       "FAIL ./m.test.js\n  m\n    \xe2\x9c\x93 a (1 ms)\n    \xe2\x9c\x95 b (2 ms)\n  \xe2\x97\x8f m \xe2\x80\xba b\n    Expected: 5\n"
       "Test Suites: 1 failed, 1 total"},
      {"fillers inside a block go, a repeated FAIL line stays",
       "FAIL a.test.js\n  . . .\n\t\nRERUN x\nstack line\nFAIL a.test.js\nPASS b.test.js\n",
       "FAIL a.test.js\nstack line\nFAIL a.test.js\nPASS b.test.js"},
      {"a summary line at the very end joins the block",
       "FAIL a.test.js\n  boom\nTime: 1 s", "FAIL a.test.js\n  boom\nTime: 1 s"},
      {"vitest's count line without a colon",
       " FAIL  b.test.js > t\nAssertionError: x\n Test Files  1 failed (1)\n      Tests  1 failed | 2 passed (3)\n   Duration  1s\n",
       " FAIL  b.test.js > t\nAssertionError: x\n Test Files  1 failed (1)\n      Tests  1 failed | 2 passed (3)\n   Duration  1s"},
      {"nothing recognised: the plain clean-up, then the text's trailing white space goes",
       "\x1b[31mboom\x1b[0m  \nsame\nsame\nsame\nsame\n", "boom  \nsame\n... (3 more)"},
      {"FAILED is no FAIL line", "FAILED a\nFAIL\nPASS\tb\n", "PASS\tb"},
  };
  // The vitest-shaped row runs under the jest command too and is still read correctly, so the
  // lines themselves decide how the text is walked, not the tool's name.
  for (const auto& c : cases) EXPECT_EQ(kJest.compress("jest", c.in).text, c.want) << c.name;

  std::string many, want;
  // 22 blocks are two more than the cap of 20, so the last two must go while the summary after
  // them stays.
  for (int i = 1; i <= 22; ++i) {
    many += fmt::format("FAIL t{}.test.js\n  boom {}\n", i, i);
    // Each expected block ends in a newline here, so the summary can be appended to it directly.
    if (i <= 20) want += fmt::format("FAIL t{}.test.js\n  boom {}\n", i, i);
  }
  // The count line ends the last block (dropped by the cap) and stays; only the very last line
  // would have joined that block.
  const CompressResult r = kJest.compress("jest", many + "Tests: 22 failed, 22 total\nTime: 1 s\n");
  EXPECT_EQ(r.text, want + "Tests: 22 failed, 22 total\nTime: 1 s");
  // 22 blocks less the 20 kept gives 2. The count is of whole blocks, not of their lines.
  EXPECT_EQ(r.omitted_by_class, (std::map<LineClass, std::uint64_t>{{LineClass::failure, 2}}));
}

TEST(JestVitestReal, ConsoleRuns) {
  // jest's one-file run lists its tests under the FAIL line before the messages; every line but
  // the blank ones is kept.
  const std::string one = fixture("jest_one_file.txt");
  // The expected text is made from the fixture itself, so the comparison below would still pass if
  // the fixture had no check-mark lines. This makes sure that it has one, indented under its
  // group.
  ASSERT_NE(one.find("    \xe2\x9c\x93 adds ("), std::string::npos);
  EXPECT_EQ(kJest.compress("npx jest", one).text, nonblank_lines(one));
  // Without a command the output alone must lead to the same reading.
  EXPECT_EQ(kJest.compress_output(one).text, nonblank_lines(one));
  // A run with failures keeps them and drops its passing files.
  const std::string several = fixture("jest_several.txt");
  // Blank lines are taken out first, so that the expected text differs from this one by its PASS
  // lines only.
  const std::string several_lines = nonblank_lines(several);
  std::string several_want;
  for (std::string_view l : text::split_lines(several_lines)) {
    if (text::trim_whitespace(l).starts_with("PASS ")) continue;
    several_want += (several_want.empty() ? "" : "\n") + std::string(l);
  }
  // Equal sizes would mean that the fixture has no PASS line, and the comparison below would then
  // prove nothing about dropping them.
  ASSERT_NE(several_want.size(), several_lines.size());
  EXPECT_EQ(kJest.compress("npx jest", several).text, several_want);
  // With no failure in the run, the PASS line and its check mark are kept, and only blank lines
  // go.
  EXPECT_EQ(kJest.compress("npx jest a.test", fixture("jest_passing.txt")).text,
            "PASS ./a.test.js\n  \xe2\x9c\x93 a works (10 ms)\nTest Suites: 1 passed, 1 total\nTests:       1 passed, 1 total\n"
            "Snapshots:   0 total\nTime:        1.812 s\nRan all test suites matching a.test.");

  const std::string vitest = fixture("vitest_default.txt");
  // The expected text is picked from this list by fixed positions (4, 6, and 10 onwards), so a
  // newly captured fixture with another layout needs new indexes.
  std::vector<std::string> lines;
  for (std::string_view l : text::split_lines(vitest)) lines.emplace_back(text::trim_trailing_whitespace(l));
  // The failing file's line and its failed test's cross stay; the check marks of passes go.
  std::string want = lines[4] + "\n" + lines[6];
  // This pins the two picked lines, run times included. A new capture will have other times and
  // stops the test here, before the longer comparison.
  ASSERT_EQ(want, " \xe2\x9d\xaf b.test.js (2 tests | 1 failed) 58ms\n     \xc3\x97 trim 46ms");
  // The failure section starts at index 10. From there on every line that is not blank is
  // expected, the summary included.
  for (std::size_t i = 10; i < lines.size(); ++i) {
    if (!text::trim_whitespace(lines[i]).empty()) want += "\n" + lines[i];
  }
  EXPECT_TRUE(lines[10].starts_with(" FAIL  b.test.js > strings > trim"));
  EXPECT_EQ(kJest.compress("npx vitest run", vitest).text, want);
  // The expected text equals the output checked just above, so this shows that vitest's count line
  // gets through with its indentation.
  EXPECT_NE(want.find("\n      Tests  1 failed | 2 passed (3)\n"), std::string::npos);

  // As a task captures it: standard output, then the failures vitest writes to standard error.
  const std::string split = kJest.compress("npx vitest run", fixture("vitest_split.txt")).text;
  // For the split capture only two pieces are looked for, not the exact text: the count line and
  // the failure with its message must both survive.
  EXPECT_NE(split.find("\n      Tests  1 failed | 2 passed (3)\n"), std::string::npos) << split;
  EXPECT_NE(split.find(" FAIL  b.test.js > strings > trim\nAssertionError: expected 'x' to deeply equal 'y'"),
            std::string::npos)
      << split;
}

TEST(JestVitestReal, JsonReports) {
  const std::string several = kJest.compress("npx jest --json", fixture("jest_several.json")).text;
  // Only the beginning is pinned. The JSON full name joins group and test with a space, "strings
  // trim", where the console shows "strings > trim", and message lines are indented by two more
  // spaces.
  EXPECT_TRUE(several.starts_with("jest: 2 pass, 1 fail (out of 3)\nFAIL b.test.js > strings trim\n"
                                  "  Error: expect(received).toEqual(expected) // deep equality\n  Expected: \"y\"\n"
                                  "  Received: \"x\"\n      at Object.toEqual (/tmp/qor-js-fixtures/jest/several/b.test.js:6:26)\n"))
      << several;
  // A file that could not run is listed by its full path, while a failed test above shows just the
  // file name. It adds nothing to the headline, which still says 1 fail.
  EXPECT_NE(several.find("\nFAIL /tmp/qor-js-fixtures/jest/several/c.test.js\n    \xe2\x97\x8f Test suite failed to run\n"
                         "      Cannot find module './missing-module' from 'c.test.js'\n"),
            std::string::npos)
      << several;
  // A passing report gives the headline and no list of its tests.
  EXPECT_EQ(kJest.compress("npx jest --json a.test", fixture("jest_passing.json")).text, "jest: 1 pass, 0 fail (out of 1)");
  const std::string vitest = kJest.compress("npx vitest run --reporter=json", fixture("vitest.json")).text;
  EXPECT_TRUE(vitest.starts_with("vitest: 2 pass, 1 fail (out of 3)\nFAIL b.test.js > strings trim\n"
                                 "  AssertionError: expected 'x' to deeply equal 'y'\n"))
      << vitest;
}

}  // namespace jest_vitest_test
}  // namespace qor::compress::jest_vitest
