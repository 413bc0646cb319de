// The ruff compressor: its matchers, the violation and found-line tests, the JSON report's
// defaults, per-rule counts and class cap, the text path in both of ruff's layouts, and the texts it
// makes of ruff's outputs (tests/fixtures/compress/ruff, written by hand after ruff's own published
// output: no ruff runs on this machine).
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "compress/compressors/compress_fixtures.h"
#include "compress/compressors/compressor_table.h"
#include "compress/compressors/ruff/compressor.h"

namespace qor::compress::ruff {
namespace {

std::string fixture(const std::string& name) { return test::compress_fixture("ruff", name); }

std::string lines(const std::vector<std::string>& ls) { return test::joined_lines(ls); }

// Returns the whole result rather than the text, because the cap tests also need the counts per
// class. The three fields must agree: omitted is set exactly when some class has a count, and the
// tail is resumable exactly when none has.
CompressResult run(std::string_view output) {
  const RuffCompressor ruff;
  const CompressResult r = ruff.compress("ruff check .", output);
  EXPECT_EQ(r, ruff.compress_output(output));
  EXPECT_EQ(r.omitted, !r.omitted_by_class.empty());
  EXPECT_EQ(r.tail_resumable, r.omitted_by_class.empty());
  EXPECT_FALSE(r.tail_from_line);
  return r;
}

using Dropped = std::map<LineClass, std::uint64_t>;

// The name may stand anywhere in the command, so runners such as uvx, "python -m" and pre-commit
// need no handling of their own. Quotes, a directory and a ".cmd" ending are ignored, but the rest
// must equal "ruff": "ruff-lsp" and "ruffus" are other programs.
TEST(RuffMatcher, TakesAnyWordNamingRuff) {
  const RuffCompressor ruff;
  const struct {
    const char* command;
    bool match;
  } cases[] = {
      {"ruff check .", true},           {"ruff format --check", true}, {"python -m ruff check", true},
      {"uvx ruff check src", true},     {"pre-commit run ruff", true}, {".venv/bin/ruff.cmd check", true},
      {"\"ruff\" check", true},         {"ruff-lsp", false},           {"ruffus", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ruff.matches(c.command), c.match) << c.command;
  EXPECT_FALSE(ruff.is_fallback());
}

// A violation line is path:row:column: followed by a code of letters and then digits. The path may
// not be empty, and row and column must parse as unsigned numbers: "+1" passes, "-1" and " 1" do
// not, and 18446744073709551616 is one more than 64 bits can hold. In "C:\proj\a.py:1:1:" the
// drive's colon ends the path early, so the row would be "\proj\a.py" and the line is refused.
TEST(RuffLines, ViolationAndFoundLines) {
  const struct {
    const char* line;
    bool violation;
  } violations[] = {
      {"src/app.py:12:5: F401 [*] os imported but unused", true},
      {"a.py:1:1: UP006 Use list instead of List", true},
      {"a.py:+1:1:   PLR0913 Too many arguments: 6 > 5", true},
      {"a.py:1: F401 x", false},
      {"a.py:x:1: F401", false},
      {"a.py:1:1: error: msg", false},
      {"C:\\proj\\a.py:1:1: E501 Line too long", false},
      {":1:1: F401 x", false},
      {"a.py: 1:1: F401 x", false},
      {"a.py:-1:1: F401 x", false},
      {"a.py:1:18446744073709551616: F401 x", false},
      {"a.py:1:1: F x", false},
      {"a.py:1:1: 4F x", false},
      {"a.py:1:1:", false},
  };
  for (const auto& c : violations) EXPECT_EQ(is_violation_line(c.line), c.violation) << c.line;
  // The count, one space and "error" or "errors" must be followed directly by the full stop. Text
  // after the stop, such as "(cached)", is accepted, while the "(3 fixed, 0 remaining)" form puts
  // its bracket before the stop and is refused.
  const struct {
    const char* line;
    bool found;
  } founds[] = {
      {"Found 1 error.", true},
      {"Found 12 errors.", true},
      {"Found 2 errors. (cached)", true},
      {"Found 3 errors (3 fixed, 0 remaining).", false},
      {"Found errors.", false},
      {"Found 1  error.", false},
      {" Found 1 error.", false},
  };
  for (const auto& c : founds) EXPECT_EQ(is_found_line(c.line), c.found) << c.line;
}

// A violation line alone does not identify ruff; the success line or a found line has to be there
// too. For JSON only the presence of the keys code, filename and location counts, not the type of
// their values, so null and numbers pass. The whole output must be one JSON value: a trailing "x"
// makes it fail.
TEST(RuffMatcher, KnowsTheOutputOfACheckRun) {
  const RuffCompressor ruff;
  const struct {
    const char* output;
    bool match;
  } cases[] = {
      {"warning: x\n  All checks passed!  \n", true},
      {"a.py:1:1: F401 x\nFound 1 error.\n", true},
      {"a.py:1:1: F401 x\nFound 3 errors (3 fixed, 0 remaining).\n", false},
      {R"([{"code": null, "filename": 1, "location": 2}])", true},
      {R"([{}, {"code": "F401", "filename": "a.py"}])", false},
      {R"([{"code": 1, "filename": 1, "location": 1}] x)", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ruff.matches_output(c.output), c.match) << c.output;
}

// Each array element counts as one violation, even 7 or {}. A missing or null code becomes RUF, a
// missing file <unknown>, and a missing or negative row 0, so "defaults" gives four violations
// under two rules. Totals are listed in order of code, not of count: E501: 1 comes before F401: 2.
// Input that is not exactly one JSON value comes back unchanged, with its final newline.
TEST(RuffJson, ListsViolationsWithTotalsPerRule) {
  const struct {
    const char* name;
    std::string output;
    std::string text;
  } cases[] = {
      {"clean", "\n\nAll checks passed!\n\n", "ruff: clean"},
      {"empty", "", "ruff: clean"},
      {"empty report", " [ ] \n", "ruff: clean"},
      {"two rules",
       R"([{"code": "F401", "filename": "src/a.py", "location": {"row": 1}},
           {"code": "F401", "filename": "src/a.py", "location": {"row": 3, "column": 2}},
           {"code": "E501", "filename": "src/b.py", "location": {"row": 10}}])",
       lines({"F401: src/a.py:1", "F401: src/a.py:3", "E501: src/b.py:10", "ruff: 3 violations across 2 rules",
              "E501: 1", "F401: 2"})},
      {"defaults", R"([{"code": null, "filename": "x.py"}, 7, {}, {"code": "E1", "location": {"row": -3}}])",
       lines({"RUF: x.py:0", "RUF: <unknown>:0", "RUF: <unknown>:0", "E1: <unknown>:0",
              "ruff: 4 violations across 2 rules", "E1: 1", "RUF: 3"})},
      {"not closed", "[1, 2", "[1, 2"},
      {"two values", "[1] [2]\n", "[1] [2]\n"},
  };
  for (const auto& c : cases) {
    const CompressResult r = run(c.output);
    EXPECT_EQ(r.text, c.text) << c.name;
    EXPECT_TRUE(r.omitted_by_class.empty()) << c.name;
  }
}

// Even indexes give E501 and odd ones F401, so 25 entries make 13 and 12. Rows are index + 1,
// which makes a.py:20 the last of the twenty listed. The five dropped are reported under the error
// class, but the totals still cover all 25: the cap limits the listing, not the counting.
TEST(RuffJson, KeepsTwentyViolationsAndEveryTotal) {
  std::string report = "[";
  for (int i = 0; i < 25; ++i) {
    report += fmt::format(R"({}{{"code": "{}", "filename": "a.py", "location": {{"row": {}}}}})", i ? "," : "",
                          i % 2 ? "F401" : "E501", i + 1);
  }
  report += "]";
  const CompressResult r = run(report);
  EXPECT_EQ(r.omitted_by_class, (Dropped{{LineClass::error, 5}}));
  EXPECT_TRUE(r.omitted);
  EXPECT_TRUE(r.text.starts_with("E501: a.py:1\nF401: a.py:2\n"));
  EXPECT_TRUE(r.text.ends_with("\nF401: a.py:20\nruff: 25 violations across 2 rules\nE501: 13\nF401: 12")) << r.text;
}

// The full layout puts the code line first and its position on the " --> " line after it; the two
// are joined into the concise form. The pair must be adjacent and the position must parse, so a
// blank line between them or a row of "x" loses the violation. There the path may hold a drive
// letter, unlike in a concise line. When no line qualifies, as with format output, the text is
// returned untouched, final newline included.
TEST(RuffText, KeepsViolationsFoundAndFixableLines) {
  const struct {
    const char* name;
    std::string output;
    std::string text;
  } cases[] = {
      {"concise with excerpts",
       "a.py:1:8: F401 [*] `os` imported but unused\n  |\n1 | import os\n  |        ^^ F401\n  |\n"
       "  = help: Remove unused import: `os`\n\nFound 1 error.\n[*] 1 fixable with the --fix option.\n",
       lines({"a.py:1:8: F401 [*] `os` imported but unused", "Found 1 error.", "[*] 1 fixable with the --fix option."})},
      {"full layout", "F401 [*] `os` imported but unused\n --> a.py:1:8\n  |\n1 | import os\n  |\nhelp: Remove it\n\n"
                      "E501 Line too long (90 > 88)\n --> C:\\proj\\b.py:2:89\n\nFound 2 errors.\n",
       lines({"a.py:1:8: F401 [*] `os` imported but unused", "C:\\proj\\b.py:2:89: E501 Line too long (90 > 88)",
              "Found 2 errors."})},
      {"a code without its position", "F401 [*] `os` imported but unused\n\n --> a.py:1:8\nE501 x\n --> a.py:x:1\n"
                                      "Found 2 errors.\n",
       "Found 2 errors."},
      {"format output", "3 files reformatted, 5 files left unchanged\n", "3 files reformatted, 5 files left unchanged\n"},
      {"success after a warning", "warning: unknown option\nAll checks passed!\n",
       "warning: unknown option\nAll checks passed!\n"},
      {"windows path", "C:\\proj\\a.py:1:1: E501 Line too long\n", "C:\\proj\\a.py:1:1: E501 Line too long\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.output).text, c.text) << c.name;
}

// Both layouts share the limit of twenty: 30 concise lines drop 10, and 25 full entries drop 5.
// The found and fixable lines come after the dropped violations and must still appear, so the walk
// cannot stop once the limit is reached.
TEST(RuffText, CapsViolationsInBothLayouts) {
  std::string concise, full;
  for (int i = 1; i <= 30; ++i) concise += fmt::format("a.py:{}:1: F401 [*] `m{}` imported but unused\n", i, i);
  concise += "Found 30 errors.\n";
  CompressResult r = run(concise);
  EXPECT_EQ(r.omitted_by_class, (Dropped{{LineClass::error, 10}}));
  EXPECT_TRUE(r.text.ends_with("\na.py:20:1: F401 [*] `m20` imported but unused\nFound 30 errors.")) << r.text;

  // The same number serves as module, row and excerpt gutter, so a position joined to the wrong
  // code line would show up as, for example, a.py:2 beside `m1`.
  for (int i = 1; i <= 25; ++i) {
    full += fmt::format("F401 [*] `m{}` imported but unused\n --> a.py:{}:8\n  |\n{} | import m{}\n  |\n\n", i, i, i, i);
  }
  full += "Found 25 errors.\n[*] 25 fixable with the `--fix` option.\n";
  r = run(full);
  EXPECT_EQ(r.omitted_by_class, (Dropped{{LineClass::error, 5}}));
  EXPECT_TRUE(r.text.starts_with("a.py:1:8: F401 [*] `m1` imported but unused\na.py:2:8: F401")) << r.text;
  EXPECT_TRUE(r.text.ends_with("\na.py:20:8: F401 [*] `m20` imported but unused\nFound 25 errors.\n"
                               "[*] 25 fixable with the `--fix` option."))
      << r.text;
}

// The full and concise reports of the same findings must give identical text. The JSON one
// differs: its paths are absolute, it has no columns or messages, and it ends with totals per
// rule. The format output is compared with the fixture itself, since it must pass through
// unchanged.
TEST(RuffFixtures, GiveTheirExactTexts) {
  const std::vector<std::string> violations = {
      "a.py:1:8: F401 [*] `os` imported but unused", "a.py:6:11: E711 Comparison to `None` should be `cond is None`",
      "pkg/b.py:3:5: F841 [*] Local variable `unused` is assigned to but never used"};
  const std::vector<std::string> totals = {
      "Found 3 errors.",
      "[*] 2 fixable with the `--fix` option (1 hidden fix can be enabled with the `--unsafe-fixes` option)."};
  std::vector<std::string> all = violations;
  all.insert(all.end(), totals.begin(), totals.end());
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"full.txt", lines(all)},
      {"concise.txt", lines(all)},
      // The grouped layout's positions stand apart from their file: only the totals are known.
      {"grouped.txt", lines(totals)},
      {"json.txt", lines({"F401: /project/a.py:1", "E711: /project/a.py:6", "F841: /project/pkg/b.py:3",
                          "ruff: 3 violations across 3 rules", "E711: 1", "F401: 1", "F841: 1"})},
      {"clean.txt", "ruff: clean"},
      {"format.txt", fixture("format.txt")},
  };
  for (const auto& c : cases) EXPECT_EQ(run(fixture(c.name)).text, c.text) << c.name;
}

// Ruff is expected directly after prettier's slot, 10, so a change in the table's order shows up
// in both tests. The ASSERT on the size keeps table[11] within bounds.
TEST(RuffTable, HoldsTheCompressorInItsPlace) {
  const CompressorTable table = builtin_compressors();
  ASSERT_EQ(table.size(), 17u);
  EXPECT_TRUE(table[11]->matches("uvx ruff check"));
}

}  // namespace
}  // namespace qor::compress::ruff
