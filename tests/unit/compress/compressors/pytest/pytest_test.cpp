// The pytest compressor: its matchers, the walk's edges (" FAILED" and " ERROR" lines, blank lines
// inside blocks, the failure and warning caps), the quiet runs whose count line has no frame, and
// the exact texts made of what real pytest 7.2 printed (tests/fixtures/compress/pytest, written by
// tests/fixtures/compress/projects/pytest/capture.py).
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "compress/compressors/compress_fixtures.h"
#include "compress/compressors/pytest/compressor.h"
#include "support/text.h"

namespace qor::compress::pytest {
namespace pytest_test {

std::string fixture(const std::string& name) { return test::compress_fixture("pytest", name); }

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  for (std::string_view l : text::split_lines(text)) out.emplace_back(text::trim_trailing_whitespace(l));
  return out;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

// The lines of `all` from the first that holds `from` up to, not including, the first after
// it that holds `to` (the end when none does).
std::vector<std::string> slice(const std::vector<std::string>& all, std::string_view from, std::string_view to) {
  std::vector<std::string> out;
  bool in = false;
  for (const std::string& l : all) {
    if (in && !to.empty() && l.find(to) != std::string::npos) break;
    in = in || l.find(from) != std::string::npos;
    if (in) out.push_back(l);
  }
  return out;
}

const PytestCompressor kPytest;

TEST(PytestMatcher, CommandWordsAndOutputs) {
  const struct {
    const char* command;
    bool match;
  } commands[] = {
      {"pytest -x tests/", true}, {"python -m pytest", true}, {"cd app && python3 -m pytest -q", true},
      {"pytest", true},           {"py.test", false},         {"/usr/bin/pytest", false},
      {"uv run pytest", false},   {"poetry run pytest", false}, {"python -m unittest", false},
      {"python3 -m  pytest", true}, {"python3.11 -m pytest", false}, {"", false},
  };
  for (const auto& c : commands) EXPECT_EQ(kPytest.matches(c.command), c.match) << c.command;
  EXPECT_FALSE(kPytest.is_fallback());

  const struct {
    const char* output;
    bool match;
  } outputs[] = {
      {"===== 3 passed, 1 failed in 0.12s =====\n", true},
      {"=== 1 error in 2.01s ===\n", true},
      {"1 failed, 2 passed in 0.02s\n", true},  // -q prints it without a frame
      {"== 5 errors in 1s ==", true},
      {"=== 2 skipped in 0.01s ===\n", false},
      {"=== 3 passed in s ===\n", false},  // a duration needs a digit or a dot
      {"=== 3 passed in 0.1 ===\n", false},
      {"=== 3 passedx in 0.1s ===\n", false},
      {"==== FAILURES ====\n", true},
      {"==== ERRORS ====\n", true},
      {"  ==== short test summary info ====  \n", true},
      {"==== FAILURES\n", false},
      {"FAILURES\n", false},
      {"", false},
  };
  for (const auto& c : outputs) EXPECT_EQ(kPytest.matches_output(c.output), c.match) << c.output;
}

TEST(PytestCompress, WalkEdges) {
  const struct {
    std::string in, want;
  } cases[] = {
      // Session facts and the framed count; blank lines, progress and PASSED lines go.
      {"=== test session starts ===\nplatform linux -- Python 3.12.1, pytest-8.0.0\nrootdir: /repo\n"
       "collected 5 items\n\ntests/test_a.py .....  [100%]\ntests/test_a.py::test_b PASSED\n\n===== 5 passed in 0.12s =====\n",
       "platform linux -- Python 3.12.1, pytest-8.0.0\nrootdir: /repo\ncollected 5 items\n===== 5 passed in 0.12s ====="},
      // " FAILED" and " ERROR" lines anywhere outside a section; an "ERROR " line outside one goes.
      {"tests/x.py::test_y FAILED\ntests/test_db.py::test_conn ERROR\nERROR tests/x.py\n",
       "tests/x.py::test_y FAILED\ntests/test_db.py::test_conn ERROR"},
      // A failure block keeps its blank lines, without trailing white space.
      {"=== FAILURES ===\n___ test_a ___\n  \n    assert x   \n\nE   boom\n=== 1 failed in 0.1s ===\n",
       "=== FAILURES ===\n___ test_a ___\n\n    assert x\n\nE   boom\n=== 1 failed in 0.1s ==="},
      // A heading without a blank before ERRORS and one with it both open an errors section.
      {"===ERRORS===\n___ ERROR at setup of test_a ___\nE  fixture 'db' not found\n",
       "===ERRORS===\n___ ERROR at setup of test_a ___\nE  fixture 'db' not found"},
      {"=== ERRORS ===\n___ ERROR collecting t.py ___\nE  SyntaxError\nERROR at teardown\nE  x\n=== 2 errors in 1s ===\n",
       "=== ERRORS ===\n___ ERROR collecting t.py ___\nE  SyntaxError\nERROR at teardown\nE  x\n=== 2 errors in 1s ==="},
      // Counts framed or not; other framed lines go.
      {"=== 2 skipped in 0.01s ===\n=== 1 xfailed in 1s ===\n=== no tests ran ===\n",
       "=== 2 skipped in 0.01s ===\n=== 1 xfailed in 1s ==="},
      {"3 skipped in 0.02s\nrequests were made in time\n", "3 skipped in 0.02s"},
      // Without a report section the short summary's FAILED and ERROR lines are what is left of
      // the failures; with one, they repeat it and go.
      {"=== short test summary info ===\nFAILED t.py::a - assert 1\nERROR t.py\n1 failed, 1 error in 0.1s\n",
       "=== short test summary info ===\nFAILED t.py::a - assert 1\nERROR t.py\n1 failed, 1 error in 0.1s"},
      {"=== FAILURES ===\n___ a ___\nE x\n=== short test summary info ===\nFAILED t.py::a - x\n1 failed in 0.1s\n",
       "=== FAILURES ===\n___ a ___\nE x\n=== short test summary info ===\n1 failed in 0.1s"},
      // Nothing recognisable.
      {"hello\nworld\n", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    const CompressResult r = kPytest.compress("pytest", c.in);
    EXPECT_EQ(r.text, c.want) << c.in;
    EXPECT_TRUE(r.omitted_by_class.empty() && !r.omitted && r.tail_resumable) << c.in;
  }
}

TEST(PytestCompress, ClassCaps) {
  std::string failures = "=== FAILURES ===\n", want = "=== FAILURES ===";
  for (int i = 1; i <= 25; ++i) {
    failures += fmt::format("___ test_{0} ___\n\nE   assert {0} == 0\n", i);
    if (i <= 20) want += fmt::format("\n___ test_{0} ___\n\nE   assert {0} == 0", i);
  }
  failures += "=== short test summary info ===\n";
  for (int i = 1; i <= 25; ++i) failures += fmt::format("FAILED t.py::test_{} - assert\n", i);
  failures += "=== 25 failed in 1.00s ===\n";
  CompressResult r = kPytest.compress("", failures);
  EXPECT_EQ(r.text, want + "\n=== short test summary info ===\n=== 25 failed in 1.00s ===");
  EXPECT_EQ(r.omitted_by_class, (std::map<LineClass, std::uint64_t>{{LineClass::failure, 5}}));
  EXPECT_TRUE(r.omitted && !r.tail_resumable);

  std::string warnings = "=== warnings summary ===\n", warn_want = "=== warnings summary ===";
  for (int i = 1; i <= 12; ++i) {
    warnings += fmt::format("tests/test_a.py:{0}: UserWarning: number {0}\n  warnings.warn(x)\n\n", i);
    // The blank line that ends each entry ends its block, and a block loses its trailing blanks.
    if (i <= 10) warn_want += fmt::format("\ntests/test_a.py:{0}: UserWarning: number {0}\n  warnings.warn(x)", i);
  }
  warnings += "-- Docs: https://docs.pytest.org/\n=== 1 passed, 12 warnings in 0.1s ===\n";
  r = kPytest.compress("", warnings);
  EXPECT_EQ(r.text, warn_want + "\n=== 1 passed, 12 warnings in 0.1s ===");
  EXPECT_EQ(r.omitted_by_class, (std::map<LineClass, std::uint64_t>{{LineClass::warning, 2}}));
}

// Picks lines of a fixture by index (negative: from the end).
std::string pick(const std::vector<std::string>& lines, std::initializer_list<int> at) {
  std::vector<std::string> out;
  for (int i : at) out.push_back(lines[static_cast<std::size_t>(i < 0 ? static_cast<int>(lines.size()) + i : i)]);
  return joined(out);
}

TEST(PytestCompress, RealRuns) {
  const std::vector<std::string> passing = lines_of(fixture("passing.txt"));
  ASSERT_EQ(passing[4], "collected 6 items");
  EXPECT_EQ(kPytest.compress("pytest", fixture("passing.txt")).text, pick(passing, {1, 2, 4, -1}));
  // -v announces the count on its progress line, which stays.
  const std::vector<std::string> passing_v = lines_of(fixture("passing_v.txt"));
  ASSERT_EQ(passing_v[4], "collecting ... collected 6 items");
  EXPECT_EQ(kPytest.compress("pytest -v", fixture("passing_v.txt")).text, pick(passing_v, {1, 2, 4, -1}));
  EXPECT_EQ(kPytest.compress("pytest -q", fixture("passing_q.txt")).text, "6 passed in 0.05s");

  // The failure block runs from the test's heading to the line before the summary heading.
  const std::vector<std::string> one = lines_of(fixture("one_failure.txt"));
  ASSERT_EQ(one[10], "");
  ASSERT_EQ(one[15], "");
  ASSERT_EQ(one[16], "test_one.py:11: AssertionError");
  ASSERT_TRUE(one[17].find("short test summary info") != std::string::npos);
  EXPECT_EQ(kPytest.compress("pytest", fixture("one_failure.txt")).text,
            pick(one, {1, 2, 4, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 19}));
  const std::vector<std::string> one_v = lines_of(fixture("one_failure_v.txt"));
  ASSERT_TRUE(one_v[7].starts_with("test_one.py::test_add_wrong FAILED "));
  EXPECT_EQ(kPytest.compress("pytest -v", fixture("one_failure_v.txt")).text,
            pick(one_v, {1, 2, 4, 7, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 21}));
  const std::vector<std::string> one_q = lines_of(fixture("one_failure_q.txt"));
  EXPECT_EQ(kPytest.compress("pytest -q", fixture("one_failure_q.txt")).text,
            pick(one_q, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 12}));
  EXPECT_EQ(one_q.back(), "1 failed, 2 passed in 0.04s");
  const std::vector<std::string> one_tb_no = lines_of(fixture("one_failure_q_tb_no.txt"));
  EXPECT_EQ(kPytest.compress("pytest -q --tb=no", fixture("one_failure_q_tb_no.txt")).text,
            pick(one_tb_no, {1, 2, 3}));
  EXPECT_EQ(one_tb_no[2], "FAILED test_one.py::test_add_wrong - assert 4 == 5");
}

TEST(PytestCompress, RealManyFailuresErrorsAndWarnings) {
  const std::vector<std::string> many = lines_of(fixture("many_failures.txt"));
  std::vector<std::string> want = {many[1], many[2], "collected 26 items", many[8]};
  ASSERT_EQ(many[8], std::string(45, '=') + " FAILURES " + std::string(45, '='));
  for (const std::string& l : slice(many, " test_even[0] ", " test_even[20] ")) {
    want.push_back(l);
  }
  want.push_back(std::string(37, '=') + " short test summary info " + std::string(38, '='));
  want.push_back(std::string(35, '=') + " 25 failed, 1 passed in 0.14s " + std::string(35, '='));
  CompressResult r = kPytest.compress("pytest", fixture("many_failures.txt"));
  EXPECT_EQ(r.text, joined(want));
  EXPECT_EQ(r.omitted_by_class, (std::map<LineClass, std::uint64_t>{{LineClass::failure, 5}}));

  std::vector<std::string> quiet = {std::string(37, '=') + " short test summary info " + std::string(38, '=')};
  for (int i = 0; i < 20; ++i) {
    quiet.push_back(fmt::format("FAILED test_many.py::test_even[{0}] - AssertionError: value {0} is not an even negative number", i));
  }
  quiet.push_back("25 failed, 1 passed in 0.12s");
  r = kPytest.compress("pytest -q --tb=no", fixture("many_failures_q_tb_no.txt"));
  EXPECT_EQ(r.text, joined(quiet));
  EXPECT_EQ(r.omitted_by_class, (std::map<LineClass, std::uint64_t>{{LineClass::failure, 5}}));

  // Collection errors: the errors section with each error's message.
  const std::vector<std::string> errors = lines_of(fixture("collection_errors.txt"));
  std::vector<std::string> error_want = {errors[1], errors[2], "collected 1 item / 2 errors", errors[6]};
  for (const std::string& l : slice(errors, " ERROR collecting test_broken.py", "=====")) {
    error_want.push_back(l);
  }
  EXPECT_EQ(error_want.back(), "E   SyntaxError: invalid syntax");
  error_want.push_back(std::string(37, '=') + " short test summary info " + std::string(38, '='));
  error_want.push_back(std::string(40, '=') + " 2 errors in 0.60s " + std::string(41, '='));
  EXPECT_EQ(kPytest.compress("pytest", fixture("collection_errors.txt")).text, joined(error_want));
  EXPECT_EQ(kPytest.compress("pytest -q --tb=no", fixture("collection_errors_q_tb_no.txt")).text,
            std::string(37, '=') + " short test summary info " + std::string(38, '=') +
                "\nERROR test_broken.py\nERROR test_syntax.py\n2 errors in 0.53s");

  // Twelve warnings: each entry's location line opens a block, so a test's name line goes with
  // the entry before it, and the first name line is a block of its own.
  const std::vector<std::string> warned = lines_of(fixture("warnings.txt"));
  std::vector<std::string> warn_want = {warned[1], warned[2], "collected 12 items"};
  const std::vector<std::string> section = slice(warned, " warnings summary ", "  /tmp/qor-pytest-fixtures/warns/test_warns.py:41:");
  warn_want.insert(warn_want.end(), section.begin(), section.end());
  while (warn_want.back().empty()) warn_want.pop_back();
  warn_want.push_back(warned.back());
  r = kPytest.compress("pytest", fixture("warnings.txt"));
  EXPECT_EQ(r.text, joined(warn_want));
  EXPECT_EQ(r.omitted_by_class, (std::map<LineClass, std::uint64_t>{{LineClass::warning, 3}}));
}

}  // namespace pytest_test
}  // namespace qor::compress::pytest
