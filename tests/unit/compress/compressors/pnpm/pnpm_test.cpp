// The pnpm compressor: its matcher and sub-command dispatch past options, the install treatment's
// edges on small texts (progress lines, "Already up-to-date", headings, errors in every form pnpm
// prints them, an output of which nothing is kept), and the exact texts it makes of what the
// pinned pnpm printed (tests/fixtures/compress/pnpm, written by its capture.py).
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "compress/compressors/compress_fixtures.h"
#include "compress/compressors/pnpm/compressor.h"
#include "compress/output_text.h"

namespace qor::compress::pnpm {
namespace {

std::string fixture(const std::string& name) { return test::compress_fixture("pnpm", name); }

std::string run(std::string_view command, std::string_view output) {
  const CompressResult r = PnpmCompressor().compress(command, output);
  EXPECT_TRUE(r.omitted_by_class.empty() && !r.omitted && r.tail_resumable && !r.tail_from_line) << command;
  return r.text;
}

TEST(PnpmMatcher, TakesAFirstWordPnpmAndDispatchesPastOptions) {
  const PnpmCompressor pnpm;
  EXPECT_TRUE(pnpm.matches("pnpm install"));
  EXPECT_TRUE(pnpm.matches("\tpnpm"));
  EXPECT_FALSE(pnpm.matches("npx pnpm install"));
  EXPECT_FALSE(pnpm.matches("pnpx x"));
  EXPECT_FALSE(pnpm.matches(""));
  EXPECT_TRUE(pnpm.is_fallback());
  EXPECT_FALSE(pnpm.matches_output("Progress: resolved 1, reused 0, downloaded 0, added 1, done\n"));

  // Three progress lines and four repeated lines: the install treatment keeps two progress lines
  // and drops the rest, the default one collapses the run.
  std::string output;
  for (int i = 1; i <= 3; ++i) output += fmt::format("Progress: resolved {}, reused 0, downloaded 0, added 0\n", i);
  output += "same\nsame\nsame\nsame\n";
  const std::string install = compress_install(output), fallback = output_text::default_treatment(output);
  ASSERT_NE(install, fallback);
  const struct {
    const char* command;
    const std::string& want;
  } cases[] = {
      {"pnpm install", install},
      {"pnpm --filter web install", install},  // "--filter" and "web" are passed over
      {"pnpm -w add -D typescript", install},
      {"pnpm i", install},
      {"pnpm remove left-pad", install},
      {"pnpm update", fallback},
      {"pnpm run build", fallback},
      {"pnpm recursive install", fallback},  // "recursive" is listed and comes first
      {"pnpm rm left-pad", fallback},
      {"pnpm --version", fallback},
      {"pnpm", fallback},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.command, output), c.want) << c.command;
  EXPECT_EQ(pnpm.compress_output(output), pnpm.compress("", output));
  EXPECT_EQ(pnpm.compress_output(output).text, fallback);
}

TEST(PnpmInstall, EdgesOfTheInstallTreatment) {
  std::string progress;
  for (int i = 1; i <= 40; ++i) progress += fmt::format("Progress: resolved {}, reused {}, downloaded 0, added 0\n", i, i);
  const struct {
    std::string in, want;
  } cases[] = {
      // Forty progress lines keep the first two.
      {progress + "Done in 2s\n",
       "Progress: resolved 1, reused 1, downloaded 0, added 0\nProgress: resolved 2, reused 2, downloaded 0, added 0\n"
       "Done in 2s"},
      // Two "Already up-to-date" lines give one; with trailing blanks it is not the line.
      {"Already up-to-date\n  Already up-to-date\nAlready up-to-date \n", "Already up-to-date"},
      // The headings stay without the packages under them; deprecations and other warnings go.
      {"Packages: +3\n+++\n\ndependencies:\n+ a 1.0.0\n\ndevDependencies:\n+ b 2.0.0\n"
       " WARN  deprecated c@1.0.0\n WARN GET_NO_AUTH https://registry.example/x\n\nDone in 1.2s\n",
       "dependencies:\ndevDependencies:\n WARN GET_NO_AUTH https://registry.example/x\nDone in 1.2s"},
      // Errors: the code line, a failed lifecycle script's line, and the report that begins
      // "Error: ERR_PNPM_", kept with its reason to the end.
      {"Progress: resolved 1, reused 0, downloaded 0, added 0\n ERR_PNPM_FETCH_404  GET https://r.example/x: Not Found\n"
       "This error happened while installing a direct dependency\n",
       "Progress: resolved 1, reused 0, downloaded 0, added 0\n ERR_PNPM_FETCH_404  GET https://r.example/x: Not Found"},
      {". postinstall$ exit 1\n. postinstall: Failed\n ELIFECYCLE  Command failed with exit code 1.\n",
       " ELIFECYCLE  Command failed with exit code 1."},
      {"Done in 1s\nError: ERR_PNPM_IGNORED_BUILDS\n\n  \xc3\x97 adding a new package\n  Ignored build scripts: b\n\n",
       "Done in 1s\nError: ERR_PNPM_IGNORED_BUILDS\n\n  \xc3\x97 adding a new package\n  Ignored build scripts: b"},
      // An output of which nothing qualifies gets the default treatment; a blank one gives nothing.
      {"Packages: +1\nx\nx\nx\nx\n", "Packages: +1\nx\n... (3 more)\n"},
      {"  \n\n", ""},
      {"", ""},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(compress_install(cases[i].in), cases[i].want) << i;
}

// What pnpm 12.4.2 printed, and what the agent gets of it.
TEST(PnpmFixtures, RealOutputs) {
  const struct {
    const char* command;
    const char* file;
    const char* want;
  } cases[] = {
      {"pnpm install", "install_local.txt",
       "Progress: resolved 1, reused 0, downloaded 0, added 0\nProgress: resolved 1, reused 0, downloaded 0, added 1, done\n"
       "dependencies:\nDone in 655ms using pnpm v12.4.2"},
      {"pnpm install", "install_again.txt",
       "Progress: resolved 1, reused 0, downloaded 0, added 1, done\nDone in 705ms using pnpm v12.4.2"},
      {"pnpm add left-pad@1.3.0 request@2.88.2 rimraf@2.7.1", "add_registry.txt",
       "Progress: resolved 0, reused 0, downloaded 59, added 0\n"
       "Progress: resolved 61, reused 0, downloaded 61, added 61, done\ndependencies:\nDone in 2.1s using pnpm v12.4.2"},
      {"pnpm remove left-pad", "remove.txt",
       "Progress: resolved 1, reused 0, downloaded 0, added 1, done\ndependencies:\nDone in 915ms using pnpm v12.4.2"},
      // pnpm 12 reports an error as "Error: <code>" with the reason on the lines after it.
      {"pnpm add file:../pkgs/missing", "add_missing.txt",
       "Error: ERR_PNPM_LINKED_PKG_DIR_NOT_FOUND\n\n  \xc3\x97 adding a new package\n"
       "  \xe2\x95\xb0\xe2\x94\x80\xe2\x96\xb6 Could not install from \"/tmp/qor-pnpm-fixtures/pkgs/missing\" as it does\n"
       "      not exist."},
      {"pnpm add file:../pkgs/b", "add_unapproved_build.txt",
       "Progress: resolved 1, reused 0, downloaded 0, added 0\nProgress: resolved 1, reused 0, downloaded 0, added 1, done\n"
       "dependencies:\nError: ERR_PNPM_IGNORED_BUILDS\n\n  \xc3\x97 adding a new package\n"
       "  \xe2\x95\xb0\xe2\x94\x80\xe2\x96\xb6 Ignored build scripts: b@file:../pkgs/b\n"
       "  help: Run \"pnpm approve-builds\" to pick which dependencies should be allowed\n        to run scripts."},
      {"pnpm install", "install_postinstall_fails.txt",
       "Progress: resolved 1, reused 0, downloaded 0, added 0\nProgress: resolved 1, reused 0, downloaded 0, added 1, done\n"
       "Error: ERR_PNPM_EXECUTOR_LIFECYCLE_SCRIPT_FAILED\n\n  \xc3\x97 installing dependencies\n"
       "  \xe2\x95\xb0\xe2\x94\x80\xe2\x96\xb6 /tmp/qor-pnpm-fixtures/failing postinstall: `echo building failing &&\n"
       "      exit 1` exited with exit status: 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.command, fixture(c.file)), c.want) << c.file;
}

}  // namespace
}  // namespace qor::compress::pnpm
