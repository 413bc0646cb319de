// The mypy compressor: its matchers, the line reader (file, line, optional column, severity), the
// file groups with their notes, stray errors first and the summary last, the size and line cuts,
// and the exact texts it makes of what Debian's mypy 1.0 printed (tests/fixtures/compress/mypy,
// written by its capture.py).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "compress/compressors/compress_fixtures.h"
#include "compress/compressors/compressor_table.h"
#include "compress/compressors/mypy/compressor.h"
#include "support/process.h"
#include "support/text.h"
#include "temp_dir.h"

namespace qor::compress::mypy {
namespace {

std::string fixture(const std::string& name) { return test::compress_fixture("mypy", name); }

// An empty element becomes a blank line, which is how the expected texts below separate one file's
// group from the next.
std::string lines(const std::vector<std::string>& ls) { return test::joined_lines(ls); }

// Nearly every output in these tests goes through here, so each case also checks that the result
// is the same with and without a command. The checks are EXPECT and not ASSERT because gtest's
// ASSERT macros return without a value, which a function returning a string cannot do.
std::string run(std::string_view output) {
  const MypyCompressor mypy;
  const CompressResult r = mypy.compress("mypy .", output);
  // The whole results are compared, not just their texts.
  EXPECT_EQ(r, mypy.compress_output(output));
  // This holds for the outputs that get cut as well, since the tests of the line and size limits
  // use this helper too. Such a cut shows in the text and not in these fields.
  EXPECT_TRUE(r.omitted_by_class.empty() && !r.omitted && r.tail_resumable && !r.tail_from_line);
  return r.text;
}

// The fixtures are what this machine's mypy prints: the capture script, run again, writes the same
// bytes.
TEST(MypyFixtures, AreWhatThisMypyPrints) {
  const std::string dir = std::string(test::fixtures_dir()) + "/compress/mypy";
  auto version = process::run("mypy", {"--version"});
  // A mypy that cannot be started and one that exits with an error are treated alike: the test is
  // skipped, not failed.
  if (!version || !version->success()) GTEST_SKIP() << "no mypy here";
  // The version output must equal the stored one byte for byte. Another release may word its
  // messages differently, and a mismatch would then say nothing about the fixtures.
  if (version->out != fixture("VERSION")) GTEST_SKIP() << "fixtures are of " << fixture("VERSION");
  // The script writes into this directory, so the stored fixtures are only read and never
  // overwritten by the test.
  test::TempDir out;
  // Seven mypy runs: far past the default deadline on a loaded machine.
  process::Options options;
  options.timeout = std::chrono::minutes(5);
  auto capture = process::run("python3", {dir + "/capture.py", out.path().string()}, options);
  // The result is tested before it is used, both in the condition and in the message, which shows
  // the script's two output streams when it ran but failed. Going on without its files would only
  // add seven more mismatches.
  ASSERT_TRUE(capture && capture->success()) << (capture ? capture->out + capture->err : "");
  // The names are listed by hand, so a new fixture is compared only once it is added here.
  for (const char* name : {"clean.txt", "errors.txt", "columns.txt", "pretty.txt", "no_target.txt",
                           "syntax_error.txt", "many.txt"}) {
    // Binary mode keeps line endings as written, as the comparison is of bytes.
    std::ifstream in(out.path() / name, std::ios::binary);
    std::ostringstream fresh;
    // If the script did not write the file, nothing is copied and the string stays empty, so the
    // comparison below reports it unless the fixture is empty too.
    fresh << in.rdbuf();
    EXPECT_EQ(fresh.str(), fixture(name)) << name;
  }
}

// The name must be a whole word once its path, quotes and .cmd ending are gone. "dmypy",
// "mypy-protobuf" and the option "--mypy" contain it but do not count.
TEST(MypyMatcher, TakesAnyWordNamingMypy) {
  const MypyCompressor mypy;
  const struct {
    const char* command;
    bool match;
  } cases[] = {
      {"mypy src", true},         {"python3 -m mypy .", true}, {"uv run mypy", true},
      {"poetry run mypy --strict", true},                      {".venv/bin/mypy", true},
      {"'mypy.cmd'", true},       {"npx mypy", true},          {"dmypy run", false},
      {"mypy-protobuf", false},   {"pytest --mypy", false},    {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(mypy.matches(c.command), c.match) << c.command;
  EXPECT_FALSE(mypy.is_fallback());
}

TEST(MypyMatcher, KnowsTheOutputByItsClosingLine) {
  const MypyCompressor mypy;
  // The success line must have a number and end after "source file" or "source files", apart from
  // blanks around it, so "(cached)" behind it is refused. The "Found" line is only checked as far
  // as "in 1 file", which is why "1 filexyz" matches while "2 modules" does not.
  const struct {
    const char* output;
    bool match;
  } cases[] = {
      {"Success: no issues found in 12 source files\n", true},
      {"  Success: no issues found in 1 source file  \n", true},
      {"Success: no issues found in 3 source files (cached)\n", false},
      {"Success: no issues found in source files\n", false},
      {"a.py:1: error: x\nFound 3 errors in 2 files (checked 14 source files)\n", true},
      {"Found 1 error in 1 file (checked 1 source file)\n", true},
      {"Found 1 error in 1 filexyz\n", true},
      {"Found 2 errors\n", false},
      {"Found 2 errors in 2 modules\n", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(mypy.matches_output(c.output), c.match) << c.output;
}

TEST(Mypy, GroupsErrorsByFileWithTheirNotes) {
  // In the row about resets, the note for b.py goes because the last error was in a.py, and the
  // note at a.py:3 goes because the summary stands between it and its error. The error at a.py:4
  // is kept, but the plain source line after it ends its hold on notes, so the one at a.py:5 goes
  // too.
  const struct {
    const char* name;
    // "mypy: clean" is given only when the success line stands alone. With another line before it,
    // the success line itself is kept and the other dropped. An error without a file position goes
    // to the top, and so does "a.py:4: warning: error: odd", whose severity is not error. When no
    // line is recognised, as in the crash report, the text stays as it is but for its trailing
    // white space, repeats included.
    std::string output;
    std::string text;
  } cases[] = {
      {"success alone", "\n  Success: no issues found in 8 source files\n", "mypy: clean"},
      {"success after another line", "checking\nSuccess: no issues found in 8 source files\n",
       "Success: no issues found in 8 source files"},
      {"files in byte order",
       "b.py:3: error: Missing return statement  [return]\n"
       "a.py:10: error: Incompatible return value type  [return-value]\n"
       "a.py:10: note: See the documentation\n"
       "Found 2 errors in 2 files (checked 2 source files)\n",
       lines({"a.py:10: error: Incompatible return value type  [return-value]", "a.py:10: note: See the documentation", "",
              "b.py:3: error: Missing return statement  [return]", "",
              "Found 2 errors in 2 files (checked 2 source files)"})},
      {"notes of another file or after a reset",
       "a.py:1: error: x\nb.py:2: note: other file\nFound 1 error in 1 file (checked 1 source file)\na.py:3: note: late\n"
       "a.py:4: error: y\nsource line\na.py:5: note: after a plain line\n",
       lines({"a.py:1: error: x", "a.py:4: error: y", "", "Found 1 error in 1 file (checked 1 source file)"})},
      {"columns, empty ones too", "a.py:10:5: error: Missing return statement  [return]\na.py:11:: error: z\n"
                                  "a.py:12:5: note: n\n",
       lines({"a.py:10:5: error: Missing return statement  [return]", "a.py:11:: error: z", "a.py:12:5: note: n"})},
      {"stray errors first",
       "a.py:1: error: x\nmypy: error: Missing target module, package, files, or command.\n",
       lines({"mypy: error: Missing target module, package, files, or command.", "", "a.py:1: error: x"})},
      {"warning lines", "a.py:1: error: x\na.py:2: warning: w\na.py:3: note: n\na.py:4: warning: error: odd\n",
       lines({"a.py:4: warning: error: odd", "", "a.py:1: error: x"})},
      {"crash report", "Traceback (most recent call last):\n  File \"x\", line 1\nKeyError: 'k'\nsame\nsame\nsame\nsame\n\n  ",
       "Traceback (most recent call last):\n  File \"x\", line 1\nKeyError: 'k'\nsame\nsame\nsame\nsame"},
      {"escapes and repeats", "a.py:1: error: x\x1b[0m\na.py:1: error: x\x1b[0m\na.py:1: error: x\x1b[0m\n"
                              "a.py:1: error: x\x1b[0m\n",
       "a.py:1: error: x\n... (3 more)"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.output), c.text) << c.name;
}

TEST(Mypy, CutsAtThreeHundredLines) {
  // 298 errors, a blank line and the summary make exactly 300 lines, which still fit. One more
  // error makes 301.
  for (int errors : {298, 299}) {
    std::string output;
    // All errors are in one file, so no blank lines between groups upset the count, and the
    // changing line number keeps them from being folded as repeats.
    for (int i = 1; i <= errors; ++i) output += fmt::format("a.py:{}: error: e\n", i);
    output += fmt::format("Found {} errors in 1 file (checked 1 source file)\n", errors);
    const std::string text = run(output);
    if (errors == 298) {
      EXPECT_TRUE(text.ends_with("\na.py:298: error: e\n\nFound 298 errors in 1 file (checked 1 source file)"));
    } else {
      // The 299 errors and the blank line fill the 300 places, so the one line cut is the summary.
      // The blank line is still there, hence the two newlines before the marker. On failure just
      // the last 60 bytes are printed.
      EXPECT_TRUE(text.ends_with("\na.py:299: error: e\n\n... truncated 1 lines")) << text.substr(text.size() - 60);
    }
  }
}

TEST(MypyFixtures, GiveTheirExactTexts) {
  // The expected lines are kept per file, in the order the groups must come out. Each note follows
  // the errors of its own file.
  const std::vector<std::string> models = {
      "pkg/models.py:9: error: Missing return statement  [return]",
      "pkg/models.py:16: error: Item \"User\" of \"Optional[User]\" has no attribute \"age\"  [union-attr]",
      "pkg/models.py:16: error: Item \"None\" of \"Optional[User]\" has no attribute \"age\"  [union-attr]",
      "pkg/models.py:19: note: Revealed type is \"def (users: builtins.list[pkg.models.User], name: builtins.str) -> "
      "pkg.models.User\""};
  const std::vector<std::string> service = {
      "pkg/service.py:5: error: \"User\" has no attribute \"nme\"; maybe \"name\"?  [attr-defined]",
      "pkg/service.py:9: error: Incompatible return value type (got \"int\", expected \"str\")  [return-value]",
      "pkg/service.py:12: error: Argument 2 to \"find\" has incompatible type \"int\"; expected \"str\"  [arg-type]",
      "pkg/service.py:20: error: Argument 1 of \"run\" is incompatible with supertype \"Base\"; supertype defines the "
      "argument type as \"int\"  [override]",
      "pkg/service.py:20: note: This violates the Liskov substitution principle",
      "pkg/service.py:20: note: See https://mypy.readthedocs.io/en/stable/common_issues.html#incompatible-overrides"};
  // The seven errors are three in the first list and four in the second, as notes are not counted.
  const std::string found = "Found 7 errors in 2 files (checked 4 source files)";
  std::vector<std::string> errors = models;
  // The empty string becomes the blank line between the two groups, and the one added further down
  // sets off the summary.
  errors.push_back("");
  errors.insert(errors.end(), service.begin(), service.end());
  errors.push_back("");
  errors.push_back(found);
  // The errors with their columns: the same lines, each position with its column.
  std::string columns = fixture("columns.txt");
  // With the white space at the end gone, the last line read below is the summary, which the code
  // relies on when it removes it from the first list.
  columns.resize(text::trim_trailing_whitespace(columns).size());
  std::string columns_expected;
  {
    std::istringstream in(columns);
    std::vector<std::string> m, s;
    // A line that belongs to neither file falls into the first list, which should happen for the
    // summary alone. The conditional yields the vector itself and not a copy, so push_back changes
    // the chosen list.
    for (std::string l; std::getline(in, l);) (l.starts_with("pkg/models") ? m : l.starts_with("pkg/service") ? s : m).push_back(l);
    m.pop_back();  // the summary, read into the first list
    // The summary is added from the constant and not from the fixture, so a run with other totals
    // would not pass.
    columns_expected = lines(m) + "\n\n" + lines(s) + "\n\n" + found;
  }
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"clean.txt", "mypy: clean"},
      {"errors.txt", lines(errors)},
      {"columns.txt", columns_expected},
      // Wrapped lines, source lines and carets are dropped, and the notes after them with them.
      {"pretty.txt",
       lines({"pkg/models.py:9: error: Missing return statement  [return]",
              "pkg/models.py:16: error: Item \"User\" of \"Optional[User]\" has no attribute \"age\"", " [union-attr]",
              "pkg/models.py:16: error: Item \"None\" of \"Optional[User]\" has no attribute \"age\"", " [union-attr]",
              "", "pkg/service.py:5: error: \"User\" has no attribute \"nme\"; maybe \"name\"?", "[attr-defined]",
              "pkg/service.py:9: error: Incompatible return value type (got \"int\", expected",
              "\"str\")  [return-value]",
              "pkg/service.py:12: error: Argument 2 to \"find\" has incompatible type \"int\";",
              "expected \"str\"  [arg-type]",
              "pkg/service.py:20: error: Argument 1 of \"run\" is incompatible with supertype",
              "\"Base\"; supertype defines the argument type as \"int\"  [override]",
              "", found})},
      {"no_target.txt", "mypy: error: Missing target module, package, files, or command."},
      {"syntax_error.txt", lines({"bad/broken.py:1: error: invalid syntax  [syntax]", "",
                                  "Found 1 error in 1 file (errors prevented further checking)"})},
  };
  for (const auto& c : cases) EXPECT_EQ(run(fixture(c.name)), c.text) << c.name;
  // The expected text for the columns is built from the fixture, so it would agree even if the
  // fixture had lost its columns. This makes sure that a note with a column is really in it.
  EXPECT_NE(columns_expected.find("pkg/service.py:20:5: note: This violates"), std::string::npos);
}

TEST(MypyFixtures, FourHundredErrorsAreCutBySizeThenByLines) {
  const std::string text = run(fixture("many.txt"));
  // 402 lines of some 100 bytes: the middle goes first, then the lines past 300.
  EXPECT_TRUE(text.starts_with("big/many.py:2: error: Incompatible return value type (got \"str\", expected \"int\")  "
                               "[return-value]\n"));
  // This marker is left by the cut for size. It has no space after its dots, so the search for the
  // line marker below cannot find it by mistake.
  EXPECT_NE(text.find("\n...<truncated "), std::string::npos);
  // The search runs from the end, because the marker for cut lines is the last thing in the text.
  const std::size_t cut = text.rfind("\n... truncated ");
  ASSERT_NE(cut, std::string::npos);
  // 299 newlines before the marker mean 300 lines kept. The newline that starts the marker's own
  // line is at the position found and is not counted.
  EXPECT_EQ(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(cut), '\n'), 299);
}

TEST(MypyTable, HoldsTheCompressorInItsPlace) {
  const CompressorTable table = builtin_compressors();
  // ASSERT ends the test on another size, before the table is indexed. Adding or removing a
  // compressor means changing this number, and the index below as well if it comes before mypy's.
  ASSERT_EQ(table.size(), 17u);
  // The index counts from 0, so this is the thirteenth entry. It is known only by the command it
  // accepts.
  EXPECT_TRUE(table[12]->matches("python3 -m mypy ."));
}

}  // namespace
}  // namespace qor::compress::mypy
