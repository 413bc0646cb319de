// The next build compressor: its matcher over normalised words, the error digest, the route
// tables and the progress filter with their finishing steps, and the exact texts it makes of what
// a real next 16 build printed (tests/fixtures/compress/next, written by its capture.py).
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "compress/compressors/compress_fixtures.h"
#include "compress/compressors/next/compressor.h"

namespace qor::compress::next {
namespace {

std::string fixture(const std::string& name) { return test::compress_fixture("next", name); }

std::string run(std::string_view output) {
  const NextCompressor next;
  const CompressResult r = next.compress("next build", output);
  EXPECT_TRUE(r.omitted_by_class.empty() && !r.omitted && r.tail_resumable && !r.tail_from_line);
  EXPECT_EQ(next.compress_output(output), r);
  return r.text;
}

TEST(NextMatcher, NextAndBuildAmongTheNormalisedWords) {
  const struct {
    const char* command;
    bool match;
  } cases[] = {
      {"next build", true},           {"npx next build", true},       {"pnpm next build --debug", true},
      {"./node_modules/.bin/next.cmd build", true}, {"bunx next build", true}, {"build next", true},
      {"'next' \"build\"", true},     {"next dev", false},            {"next start", false},
      {"npm run build", false},       {"next-build", false},          {"next lint", false},
      {"next.CMD build", false},      {"", false},
  };
  const NextCompressor next;
  for (const auto& c : cases) EXPECT_EQ(next.matches(c.command), c.match) << c.command;
  EXPECT_FALSE(next.is_fallback());
  EXPECT_FALSE(next.matches_output("Failed to compile.\n"));
}

TEST(NextCompress, ErrorDigest) {
  std::string progress;
  for (int i = 1; i <= 11; ++i) progress += fmt::format("progress {}\n", i);
  EXPECT_EQ(run(progress + "Failed to compile.\n\n./app/page.tsx\nError: x\n"),
            "Failed to compile.\n\n./app/page.tsx\nError: x");
  // A marker in the middle of a line keeps every line.
  EXPECT_EQ(run("a\nat x Type error: y\nb\n"), "a\nat x Type error: y\nb");
  EXPECT_EQ(run("a\nb SyntaxError: y\n"), "a\nb SyntaxError: y");
  // An indented "Error:" starts the digest at its line; escapes go first, repeats collapse.
  EXPECT_EQ(run("\x1b[1mbuilding\x1b[0m\n   Error: Cannot find module 'x'\nat a\nat a\nat a\nat a\n  \n"),
            "   Error: Cannot find module 'x'\nat a\n... (3 more)");
  // "Error:" that does not begin a line, with no other marker, is not a failure.
  EXPECT_EQ(run("an Error: here\n"), "an Error: here");
  // 600 lines: the first 500 and the count of the rest.
  std::string long_digest = "Failed to compile.\n";
  for (int i = 2; i <= 600; ++i) long_digest += fmt::format("line {}\n", i);
  std::string want = "Failed to compile.";
  for (int i = 2; i <= 500; ++i) want += fmt::format("\nline {}", i);
  want += "\n... truncated 100 lines";
  EXPECT_EQ(run(long_digest), want);
  std::string exactly_500 = "Failed to compile.\n";
  for (int i = 2; i <= 500; ++i) exactly_500 += fmt::format("line {}\n", i);
  EXPECT_EQ(run(exactly_500), exactly_500.substr(0, exactly_500.size() - 1));
  // Over 64 KiB the middle goes before lines are counted.
  const std::string big = "Error: big\n" + std::string(70000, 'x') + "\n";
  const std::string cut = run(big);
  EXPECT_NE(cut.find("...<truncated "), std::string::npos);
  EXPECT_LT(cut.size(), 65600u);
}

TEST(NextCompress, RouteTablesAndProgressFilter) {
  const std::string ok =
      "\xe2\x96\xb2 Next.js 15.0.0\n"
      "   Creating an optimized production build ...\n"
      " \xe2\x9c\x93 Compiled successfully\n"
      "\n"
      "Route (app)                              Size     First Load JS\n"
      "\xe2\x94\x8c \xe2\x97\x8b /                                    137 B          87.2 kB\n"
      "\xe2\x94\x94 \xc6\x92 /api                                 0 B                0 B\n"
      "+ First Load JS shared by all            87.1 kB\n"
      "  \xe2\x94\x94 chunks/main.js                     31.5 kB\n"
      "\n"
      "Route (pages)                            Size     First Load JS\n"
      "\xe2\x94\x80 \xe2\x97\x8b /404                                 180 B          80.1 kB\n"
      "\n"
      "\xe2\x97\x8b  (Static)   prerendered as static content\n"
      "\xc6\x92  (Dynamic)  server-rendered on demand\n"
      "\n"
      "Done in 3s.\n"
      "\xe2\x97\x8b after the table\n";
  // "─" is no table mark: it ends the walk after the second heading.
  EXPECT_EQ(run(ok),
            "Route (app)                              Size     First Load JS\n"
            "\xe2\x94\x8c \xe2\x97\x8b /                                    137 B          87.2 kB\n"
            "\xe2\x94\x94 \xc6\x92 /api                                 0 B                0 B\n"
            "+ First Load JS shared by all            87.1 kB\n"
            "  \xe2\x94\x94 chunks/main.js                     31.5 kB\n"
            "\n"
            "Route (pages)                            Size     First Load JS");
  EXPECT_EQ(run("x\n  Route (app)\n\n\xe2\x97\x8b  (Static)\n\xce\xbb  (Server)\n\n\nDone\n"),
            "  Route (app)\n\n\xe2\x97\x8b  (Static)\n\xce\xbb  (Server)");

  // No error, no table: the progress lines go, the rest stays, repeats collapse.
  EXPECT_EQ(run("\xe2\x96\xb2 Next.js 15.0.0\n"
                "Attention: Next.js now collects telemetry\n"
                "Learn more: https://x\n"
                "   Creating an optimized production build ...\n"
                " \xe2\x9c\x93 Compiled successfully\n"
                "\xe2\x9c\x93" "Compiled\n"
                "Aborted.\nwait\nwait\nwait\nwait\n"),
            "\xe2\x9c\x93" "Compiled\nAborted.\nwait\n... (3 more)");
  EXPECT_EQ(run(""), "");
}

TEST(NextFixtures, RealOutputs) {
  EXPECT_EQ(run(fixture("app_ok.txt")), fixture("app_ok.want"));
  EXPECT_EQ(run(fixture("app_and_pages_ok.txt")), fixture("app_and_pages_ok.want"));
  EXPECT_EQ(run(fixture("type_error.txt")), fixture("type_error.want"));
  EXPECT_EQ(run(fixture("module_not_found.txt")), fixture("module_not_found.want"));
}

}  // namespace
}  // namespace qor::compress::next
