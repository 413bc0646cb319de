// The table of built-in compressors: seventeen in their fixed order with the package managers as
// fallbacks, and for each compressor that does not read its command, the same result whether the
// tool was recognised by its output or by any command line.
#include "compress/compressors/compressor_table.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace qor::compress {
namespace {

constexpr std::size_t kGit = 0, kNpm = 3, kBun = 4, kPnpm = 5;
// tsc, pytest, eslint, biome, prettier, ruff, mypy, golangci-lint, playwright, next.
const std::set<std::size_t> kCommandNotRead = {2, 6, 7, 9, 10, 11, 12, 14, 15, 16};

TEST(CompressorTable, SeventeenInOrderWithThePackageManagersLast) {
  const CompressorTable table = builtin_compressors();
  ASSERT_EQ(table.size(), 17u);
  for (std::size_t i = 0; i < table.size(); ++i) {
    ASSERT_NE(table[i], nullptr) << i;
    EXPECT_EQ(table[i]->is_fallback(), i == kNpm || i == kBun || i == kPnpm) << i;
  }
  // git is chosen by its command line alone.
  EXPECT_FALSE(table[kGit]->matches_output("On branch main\nnothing to commit, working tree clean\n"));
}

TEST(CompressorTable, CompressorsThatIgnoreTheCommandAgreeWithTheOutputOnlyPath) {
  const CompressorTable table = builtin_compressors();
  const std::string outputs[] = {
      "",
      "\n\n",
      "x\nx\nx\nx\nx\n",
      "src/a.ts(3,5): error TS2322: Type 'string' is not assignable to type 'number'.\nFound 1 error.\n",
      "FAILED tests/test_a.py::test_x - assert 1 == 2\n==== 1 failed, 3 passed in 0.12s ====\n",
      "/src/a.js\n  1:1  error  'x' is not defined  no-undef\n\n\xe2\x9c\x96 1 problem (1 error, 0 warnings)\n",
      "a.py:1: error: Name \"x\" is not defined  [name-defined]\nFound 1 error in 1 file (checked 1 source file)\n",
      "Route (app)  Size\n\xe2\x94\x8c \xe2\x97\x8b /  1 kB\r\n",
  };
  const std::string commands[] = {"", "git status", "npx tsc --noEmit", "pytest -q", "eslint .", "mypy src",
                                  "next build", "cd x && biome check", "\xe2\x80\x83"};
  for (std::size_t i : kCommandNotRead) {
    for (const auto& out : outputs) {
      const CompressResult by_output = table[i]->compress_output(out);
      for (const auto& cmd : commands) EXPECT_EQ(table[i]->compress(cmd, out), by_output) << i << " [" << cmd << "]";
    }
  }
}

}  // namespace
}  // namespace qor::compress
