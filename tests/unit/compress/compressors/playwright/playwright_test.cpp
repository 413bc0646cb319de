// The Playwright compressor: run-line parsing, the JSON report's walk (stats, nested suites and
// inherited files, "<unknown>", message fallbacks, the 20-failure limit, invalid JSON), the text
// walk (a clean run as one line; failure blocks and summary lines; runs cut short by a global
// timeout or a failure limit, which must not read as passed), the finishing step's caps, and the
// exact texts made of what real Playwright 1.66 printed (tests/fixtures/compress/playwright,
// written by tests/fixtures/compress/projects/capture_js.py).
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "compress/compressors/compress_fixtures.h"
#include "compress/compressors/playwright/compressor.h"
#include "support/text.h"

namespace qor::compress::playwright {
namespace playwright_test {

std::string fixture(const std::string& name) { return test::compress_fixture("playwright", name); }

// Lines [from, to) of the text, numbered from 1 as an editor shows them, joined as they are.
std::string line_range(const std::string& text, std::size_t from, std::size_t to) {
  // The views point into text rather than owning copies, so text must outlive them; the joined
  // result copies the characters and is safe to return.
  const std::vector<std::string_view> lines = text::split_lines(text);
  std::string out;
  // A newline goes before each line except the first, so the result has no final newline, just as
  // the compressed texts it is compared with have none. The index is not bounds-checked: from must
  // be at least 1, and to at most one past the number of lines.
  for (std::size_t i = from; i < to; ++i) out += (i > from ? "\n" : "") + std::string(lines[i - 1]);
  return out;
}

// One const instance serves all the tests here, so the matchers and compress must stay callable on
// a const object.
const PlaywrightCompressor kPlaywright;

// The command is the same for each input, so whether the JSON walk or the text walk runs depends
// on the output alone.
std::string run(std::string_view output) {
  const CompressResult r = kPlaywright.compress("npx playwright test", output);
  // EXPECT rather than ASSERT: a fatal assertion returns without a value, which does not compile
  // in a function that returns a string.
  EXPECT_TRUE(r.omitted_by_class.empty() && !r.omitted && r.tail_resumable);
  return r.text;
}

TEST(PlaywrightMatcher, WordsRunLinesAndReports) {
  // The word must be "playwright" in lower case and whole, so "playwright-core" fails, while a
  // quoted path ending in "playwright.cmd" still counts.
  const struct {
    const char* command;
    bool match;
  } commands[] = {
      {"npx playwright test", true}, {"pnpm exec playwright test --project=chromium", true},
      {"bunx playwright test", true}, {"playwright show-report", true}, {"\"./node_modules/.bin/playwright.cmd\"", true},
      {"npx playwright-core", false}, {"Playwright test", false}, {"", false},
  };
  for (const auto& c : commands) EXPECT_EQ(kPlaywright.matches(c.command), c.match) << c.command;

  // The largest 64-bit value is still a count, and one more gives no count instead of wrapping
  // round. A leading plus sign is accepted before the test count but needs digits after it.
  // Leading blanks and words after "worker" or "workers" do no harm, yet the whole phrase up to
  // that word has to be there.
  const struct {
    const char* line;
    std::optional<std::uint64_t> count;
  } runs[] = {
      {"Running 12 tests using 4 workers", 12},
      {"  Running 1 test using 1 worker (extra words)", 1},
      {"Running +12 tests using 4 workers", 12},
      {"Running 18446744073709551615 tests using 1 worker", 18446744073709551615ull},
      {"Running 18446744073709551616 tests using 1 worker", std::nullopt},  // overflow
      {"Running + tests using 1 worker", std::nullopt},
      {"Running 12 tests using 4", std::nullopt},
      {"Running 12 specs using 4 workers", std::nullopt},
      {"Running 12 tests with 4 workers", std::nullopt},
      {"Running 1x tests using 4 workers", std::nullopt},
      {"Running 12 tests using -4 workers", std::nullopt},
      {"running 12 tests using 4 workers", std::nullopt},
  };
  for (const auto& c : runs) EXPECT_EQ(run_line_count(c.line), c.count) << c.line;

  // Output is recognised by a run line on any line, or by a JSON object that has both "stats" and
  // "suites". The values of those keys do not matter here, as the number and the null show; one
  // key alone, or a bare summary line, is not enough.
  EXPECT_TRUE(kPlaywright.matches_output("\nRunning 3 tests using 1 worker\n"));
  EXPECT_TRUE(kPlaywright.matches_output(R"( {"stats": 1, "suites": null})"));
  EXPECT_FALSE(kPlaywright.matches_output(R"({"stats": {}})"));
  EXPECT_FALSE(kPlaywright.matches_output("{not json"));
  EXPECT_FALSE(kPlaywright.matches_output("3 passed (1s)\n"));
  EXPECT_FALSE(kPlaywright.is_fallback());
}

TEST(PlaywrightText, CleanRunsFailuresAndCutRuns) {
  // For a clean run the count comes from the run line and the bracketed part from the summary, so
  // "Running 12 tests" and "12 passed (10.2s)" give "12 tests passed (10.2s)". Without a summary,
  // the run line's own brackets are used. That is also why two skipped tests read as "2 tests
  // passed": the 2 is the run line's.
  const struct {
    const char* name;
    std::string in, want;
  } cases[] = {
      {"clean run", "Running 12 tests using 4 workers\n  \xe2\x9c\x93  1 a.test.ts:3:1 \xe2\x80\xba x (1s)\n\n  12 passed (10.2s)\n",
       "playwright: 12 tests passed (10.2s)"},
      {"no time in the summary", "Running 12 tests using 4 workers\n  12 passed\n", "playwright: 12 tests passed"},
      {"run line only", "Running 7 tests using 2 workers (3 shards)\n", "playwright: 7 tests passed (3 shards)"},
      {"the first run line counts", "Running 7 tests using 2 workers\nRunning 9 tests using 2 workers\n",
       "playwright: 7 tests passed"},
      {"a failure and its block",
       "Running 12 tests using 4 workers\n  \xe2\x9c\x98  2 a.test.ts:10:5 \xe2\x80\xba get started link (3s)\n"
       "  1) [chromium] \xe2\x80\xba example.test.ts:10:5 \xe2\x80\xba get started link\n\n    Error: boom\n\n  1 failed\n"
       "    [chromium] \xe2\x80\xba example.test.ts:10:5 \xe2\x80\xba get started link\n  11 passed (10.2s)\n",
       "  1) [chromium] \xe2\x80\xba example.test.ts:10:5 \xe2\x80\xba get started link\n\n    Error: boom\n\n  1 failed\n"
       "    [chromium] \xe2\x80\xba example.test.ts:10:5 \xe2\x80\xba get started link\n  11 passed (10.2s)"},
      {"a passed mark ends a block", "1) a \xe2\x80\xba b\nmessage\n\xe2\x9c\x94 next\nchatter\n", "1) a \xe2\x80\xba b\nmessage"},
      // Runs cut short: what was interrupted or never ran is kept, and nothing reads as passed.
      {"interrupted", "Running 5 tests using 1 worker\n  1 interrupted\n  2 did not run\n  2 passed (3s)\n",
       "  1 interrupted\n  2 did not run\n  2 passed (3s)"},
      {"nothing ran", "Running 6 tests using 1 worker\nTimed out waiting 1s for the test suite to run\n  6 did not run\n",
       "  6 did not run"},
      {"skips alone pass", "Running 2 tests using 1 worker\n  2 skipped\n", "playwright: 2 tests passed"},
      {"nothing recognised", "Error: no config\nError: no config\n", "Error: no config\nError: no config\n"},
      {"no heading without digits", "a) x \xe2\x80\xba y\n)\xe2\x80\xba\n", "a) x \xe2\x80\xba y\n)\xe2\x80\xba\n"},
  };
  // Where neither a run line, a failure block nor a summary line is found, the text comes back
  // with its final newline; the other results end without one.
  for (const auto& c : cases) EXPECT_EQ(run(c.in), c.want) << c.name;

  // Over 400 lines after the middle cut: 400, then the count of the rest.
  std::string long_block = "1) t \xe2\x80\xba x\n", want = "1) t \xe2\x80\xba x";
  // The input has 452 lines: the heading, 450 frames and "1 failed". The heading takes one of the
  // 400 kept places, so the expected text stops at frame 399 and 52 lines are counted as cut.
  for (int i = 1; i <= 450; ++i) {
    long_block += fmt::format("  at frame {}\n", i);
    if (i < 400) want += fmt::format("\n  at frame {}", i);
  }
  EXPECT_EQ(run(long_block + "1 failed\n"), want + "\n... truncated 52 lines");
}

TEST(PlaywrightJson, ReportsWalkedLeniently) {
  // Doubled braces are literal ones to fmt. The members text lands straight after the title, so it
  // must be empty or begin with a comma, and tests must already be comma-separated JSON objects.
  auto spec = [](const std::string& members, const std::string& tests) {
    return fmt::format(R"({{"title":"logs in"{},"tests":[{}]}})", members, tests);
  };
  // In a raw string the \n stays two characters, which the JSON parser turns into a line break.
  // The blank line is dropped, trailing blanks are trimmed and each remaining line gets two spaces
  // in front, so "  at x  " comes out as "    at x".
  const std::string failed_result = R"({"status":"failed","error":{"message":"Error: boom\n\n  at x  "}})";
  // The headline counts come from "stats" alone: 10 expected and 2 unexpected make 12 tests, with
  // skipped and flaky left out, and a missing, negative or string value counts as 0. The listed
  // failures come from the results instead, so the two can differ: a report without stats says "0
  // failed" above real entries, and an unexpected test whose results hold no failure adds to the
  // count but gets no entry.
  const struct {
    const char* name;
    std::string report, want;
  } cases[] = {
      {"stats and a nested suite inheriting its file",
       R"({"stats":{"expected":10,"unexpected":2,"skipped":5,"flaky":1},"suites":[{"file":"tests/login.test.ts","suites":[{"specs":[)" +
           spec(R"(,"line":15)", R"({"status":"unexpected","results":[)" + failed_result + "]}") + "]}]}]}",
       "12 tests: 10 passed, 2 failed\n\n[tests/login.test.ts:15] logs in\n  Error: boom\n    at x"},
      {"the test's own file and line win; column stands in for line",
       R"({"suites":[{"file":"s.ts","specs":[)" + spec(R"(,"column":4,"file":"spec.ts")",
                                                    R"({"status":"failed","file":"own.ts","line":9,"results":[{"errors":["e1"]}]},)"
                                                    R"({"status":"failed","results":[{"errors":[{"value":"v"}]}]})") +
           "]}]}",
       "0 tests: 0 passed, 0 failed\n\n[own.ts:9] logs in\n  e1\n\n[spec.ts:4] logs in\n  v"},
      {"no file anywhere, no title, message fallbacks",
       R"({"stats":{"expected":-1,"unexpected":"2"},"suites":[{"specs":[{"tests":[)"
       R"({"status":"failed","results":[{"status":"failed"}]},)"
       R"({"status":"failed","results":[{"status":"timedOut","error":"plain"}]},)"
       R"({"status":"failed","results":[{"status":"interrupted","error":{"value":"val"}}]},)"
       R"({"status":"failed","results":[{"error":{},"errors":[7,{"message":"from errors"}]}]},)"
       R"({"status":"failed","results":[{"error":null,"errorMessage":"em"}]})"
       R"(]}]}]})",
       "0 tests: 0 passed, 0 failed\n\n[<unknown>] failed test\n  Test failed\n\n[<unknown>] failed test\n  plain\n\n"
       "[<unknown>] failed test\n  val\n\n[<unknown>] failed test\n  from errors\n\n[<unknown>] failed test\n  em"},
      {"unexpected without a failing result, passing tests and junk",
       R"({"stats":{"expected":1,"unexpected":1},"suites":[7,{"file":"a.ts","specs":[{},)" +
           spec("", R"({"status":"unexpected","results":[{"status":"passed"},{}]},{"status":"expected","results":[{"status":"passed"}]},{})") +
           "]}]}",
       "2 tests: 1 passed, 1 failed"},
      {"a failing result makes a failed test whatever its status",
       R"({"suites":[{"file":"a.ts","specs":[)" + spec("", R"({"status":"flaky","results":[{"status":"passed"},{"errors":[{"message":"first try"}]}]})") + "]}]}",
       "0 tests: 0 passed, 0 failed\n\n[a.ts] logs in\n  first try"},
      {"invalid JSON: escapes and repeats only", "{\"stats\": \x1b[31m\nx\nx\nx\nx\n", "{\"stats\": \nx\n... (3 more)\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.report), c.want) << c.name;

  // A message of 30 lines gives at most its first 20, blank ones left out; 23 failures list 20.
  std::string message;
  // Each fifth line is blank. The doubled backslash writes the JSON escape, since a raw line break
  // inside a JSON string would be invalid.
  for (int i = 1; i <= 30; ++i) message += i % 5 == 0 ? "\\n" : fmt::format("line {}\\n", i);
  std::string many = R"({"stats":{"expected":0,"unexpected":23},"suites":[{"file":"m.ts","specs":[)";
  std::string want = "23 tests: 0 passed, 23 failed";
  // The first failure carries the long message and the others just "m", so the per-message limit
  // and the limit on listed failures are checked in one report.
  for (int i = 1; i <= 23; ++i) {
    many += fmt::format(R"({}{{"title":"t{}","line":{},"tests":[{{"status":"unexpected","results":[{{"error":"{}"}}]}}]}})",
                        i > 1 ? "," : "", i, i, i == 1 ? message : "m");
    if (i == 1) {
      want += "\n\n[m.ts:1] t1";
      for (int k = 1; k <= 20; ++k) {
        if (k % 5) want += fmt::format("\n  line {}", k);
      }
    } else if (i <= 20) {
      want += fmt::format("\n\n[m.ts:{}] t{}\n  m", i, i);
    }
  }
  // The added brackets close the specs, the suite, the suites list and the report. With 23
  // failures and 20 listed, 3 are left for the last line, while the headline still says 23.
  EXPECT_EQ(run(many + "]}]}"), want + "\n+3 more failures");
}

TEST(PlaywrightReal, ReportersAndCutRuns) {
  EXPECT_EQ(run(fixture("passing_list.txt")), "playwright: 3 tests passed (5.9s)");

  const std::string list = fixture("list.txt");
  // These two checks pin the line numbers used below. If a new capture shifts the fixture, the
  // test stops here with a clear cause instead of comparing the wrong ranges.
  ASSERT_TRUE(line_range(list, 12, 13).starts_with("  1) tests/math.test.js:7:3 "));
  ASSERT_EQ(line_range(list, 30, 31), "  1 failed");
  // The block from the heading to the line before "1 failed", then the summary lines; the file
  // line under "1 failed" is no summary line (no project names a browser).
  EXPECT_EQ(run(list), line_range(list, 12, 31) + "\n" + line_range(list, 32, 33));

  // The line reporter's "[n/6] file › title" lines read as summary lines: each is kept, and the
  // third ends the failure block.
  const std::string line = fixture("line.txt");
  EXPECT_EQ(run(line), line_range(line, 4, 25) + "\n" + line_range(line, 25, 30) + "\n" + line_range(line, 31, 32));

  const std::string report = fixture("report.json");
  // The total of 6 is again expected plus unexpected, and the blank lines within the error message
  // are gone from the entry.
  EXPECT_EQ(run(report), "6 tests: 5 passed, 1 failed\n\n[math.test.js:7] adds wrongly\n"
                         "  Error: expect(received).toBe(expected) // Object.is equality\n  Expected: 5\n  Received: 4");

  // A global timeout that let nothing run, and a failure limit that stopped the run.
  EXPECT_EQ(run(fixture("global_timeout.txt")), "  6 did not run");
  const std::string stopped = fixture("max_failures.txt");
  const std::string kept = run(stopped);
  // Only the two ends are compared: the failure heading must come first, and the summary lines
  // must close the text in their printed order. The "1 passed" line must not turn the run into a
  // one-line pass, because a failure and unrun tests stand beside it.
  EXPECT_TRUE(kept.starts_with("  1) tests/math.test.js:7:3 ")) << kept;
  EXPECT_TRUE(kept.ends_with("\n  1 failed\n  4 did not run\n  1 passed (3.2s)")) << kept;
}

}  // namespace playwright_test
}  // namespace qor::compress::playwright
