// The prettier compressor: its matchers, the walk that keeps warnings and errors and counts a
// write run's changed files, the size and line cuts, and the texts it makes of what the pinned
// prettier printed (tests/fixtures/compress/prettier, written by its capture.py).
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "compress/compressors/compress_fixtures.h"
#include "compress/compressors/compressor_table.h"
#include "compress/compressors/prettier/compressor.h"

namespace qor::compress::prettier {
namespace {

std::string fixture(const std::string& name) { return test::compress_fixture("prettier", name); }

std::string lines(const std::vector<std::string>& ls) { return test::joined_lines(ls); }

// The texts checked below come through here, so each case also asserts that a command makes no
// difference to the result and that no omission is reported, not even when the line cut drops
// lines.
std::string run(std::string_view output) {
  const PrettierCompressor prettier;
  const CompressResult r = prettier.compress("prettier --write .", output);
  EXPECT_EQ(r, prettier.compress_output(output));
  EXPECT_TRUE(r.omitted_by_class.empty() && !r.omitted && r.tail_resumable && !r.tail_from_line);
  return r.text;
}

// A word is compared after its quotes, its directory (with either slash) and a ".cmd" ending are
// taken off, so './node_modules/.bin/prettier.cmd' matches. What is left must be the whole name,
// which rules out "prettierx", and the ending is case-sensitive, which rules out "prettier.CMD".
TEST(PrettierMatcher, TakesAnyWordNamingPrettier) {
  const PrettierCompressor prettier;
  const struct {
    const char* command;
    bool match;
  } cases[] = {
      {"prettier --check .", true}, {"npx prettier --write src", true}, {"pnpm exec prettier -c .", true},
      {"'./node_modules/.bin/prettier.cmd' --write .", true},           {"C:\\tools\\prettier", true},
      {"prettierx .", false},       {"prettier.CMD", false},            {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(prettier.matches(c.command), c.match) << c.command;
  EXPECT_FALSE(prettier.is_fallback());
}

// The heading needs a "[warn] " line with its space beside it, in either order. Blanks before the
// heading are allowed, but one after it spoils the match. The "Code style issues found in" line is
// enough by itself.
TEST(PrettierMatcher, KnowsTheOutputOfACheckRun) {
  const PrettierCompressor prettier;
  const struct {
    const char* output;
    bool match;
  } cases[] = {
      {"Checking formatting...\n[warn] a.ts\n", true},
      {"[warn] a.ts\n  Checking formatting...\n", true},
      {"[warn] a.ts\n[warn] b.ts\n", false},
      {"Checking formatting...\n[warn]a.ts\n", false},
      {"Checking formatting... \n[warn] a.ts\n", false},
      {"  Code style issues found in 2 files.\n", true},
      {"[warn] Code style issues found\n", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(prettier.matches_output(c.output), c.match) << c.output;
}

// A timing line is a path without spaces, then a number joined to "ms", optionally followed by
// "(unchanged)"; near misses are kept as ordinary text. The count is given only when no line is
// kept: in "not timings" b.ts 4ms is dropped, yet no "formatted 1 files" appears. Kept lines lose
// colour codes and trailing blanks but not their indentation, and blank lines go.
TEST(Prettier, CountsChangedFilesAndKeepsTheRest) {
  const struct {
    const char* name;
    std::string output;
    std::string text;
  } cases[] = {
      {"write run", "src/a.ts 12ms\nsrc/b.ts 3ms (unchanged)\nsrc/c.ts 8ms\n", "prettier: formatted 2 files"},
      {"all unchanged", "src/a.ts 1.5ms (unchanged)\r\nxms (unchanged)\n\n", "prettier: formatted 0 files"},
      {"empty", "", "prettier: formatted 0 files"},
      {"check run", "Checking formatting...\n[warn] src/x.ts\n[warn] src/y.ts\n"
                    "[warn] Code style issues found in 2 files. Run Prettier with --write to fix.\n",
       lines({"[warn] src/x.ts", "[warn] src/y.ts",
              "[warn] Code style issues found in 2 files. Run Prettier with --write to fix."})},
      {"clean check", "Checking formatting...\nAll matched files use Prettier code style!\n",
       "All matched files use Prettier code style!"},
      {"not timings", "src/my file.ts 12ms\na.ts 12 ms\na.ts 12ms extra\na.ts (unchanged)\nb.ts 4ms\n",
       lines({"src/my file.ts 12ms", "a.ts 12 ms", "a.ts 12ms extra", "a.ts (unchanged)"})},
      {"errors keep their indentation", "  [error] src/bad.ts: SyntaxError: Unexpected token (3:5)\n"
                                        "[error]   1 | x\n  \n\x1b[31mred\x1b[0m  \n",
       lines({"  [error] src/bad.ts: SyntaxError: Unexpected token (3:5)", "[error]   1 | x", "red"})},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.output), c.text) << c.name;
}

// Of 300 warnings, f0 to f249 stay and the marker counts the other 50. The marker is part of the
// text, since run() expects the omitted flag to stay false.
TEST(Prettier, CutsKeptTextAtTwoHundredFiftyLines) {
  std::string output;
  for (int i = 0; i < 300; ++i) output += fmt::format("[warn] src/f{}.ts\n", i);
  const std::string text = run(output);
  EXPECT_TRUE(text.starts_with("[warn] src/f0.ts\n"));
  EXPECT_TRUE(text.ends_with("\n[warn] src/f249.ts\n... truncated 50 lines")) << text.substr(text.size() - 80);
  // Exactly 250 lines is the boundary: the text must end with the last warning and carry no
  // marker, which catches an off-by-one in the cut.
  output.clear();
  for (int i = 0; i < 250; ++i) output += fmt::format("[warn] src/f{}.ts\n", i);
  EXPECT_TRUE(run(output).ends_with("\n[warn] src/f249.ts"));
}

TEST(PrettierFixtures, GiveTheirExactTexts) {
  const std::vector<std::string> syntax_error = {
      "[error] src/bad.ts: SyntaxError: Variable declaration expected. (1:14)",
      "[error] > 1 | export const = (;", "[error]     |              ^", "[error]   2 |"};
  // A check run ends with one more line than a write run over the same bad file. That line has no
  // "[error]" prefix and must still be kept, so the two expected texts differ only there.
  std::vector<std::string> check_syntax_error = syntax_error;
  check_syntax_error.push_back("Error occurred when checking code style in the above file.");
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"check_clean.txt", "All matched files use Prettier code style!"},
      {"check_two.txt", lines({"[warn] src/x.ts", "[warn] src/y.ts",
                               "[warn] Code style issues found in 2 files. Run Prettier with --write to fix."})},
      {"write.txt", "prettier: formatted 2 files"},
      {"write_unchanged.txt", "prettier: formatted 0 files"},
      {"syntax_error.txt", lines(check_syntax_error)},
      {"write_syntax_error.txt", lines(syntax_error)},
  };
  for (const auto& c : cases) EXPECT_EQ(run(fixture(c.name)), c.text) << c.name;
}

// The position is pinned as well as the size, so adding, removing or moving an entry ahead of this
// one means updating the index here. The size is an ASSERT so that a shorter table stops the test
// before table[10] is read.
TEST(PrettierTable, HoldsTheCompressorInItsPlace) {
  const CompressorTable table = builtin_compressors();
  ASSERT_EQ(table.size(), 17u);
  EXPECT_TRUE(table[10]->matches("npx prettier --check ."));
}

}  // namespace
}  // namespace qor::compress::prettier
