// The bun compressor: its matcher and sub-command dispatch, the test runner's line tests (result
// lines and their durations, "Ran" lines, summaries, file headers), recognition by output alone, the
// install, build and test treatments' edges (pending file headers, the failure cap, an unhandled
// error in a run without a failing result), and the exact texts it makes of what the pinned bun
// printed (tests/fixtures/compress/bun, written by its capture.py).
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "compress/compressors/bun/compressor.h"
#include "compress/compressors/compress_fixtures.h"
#include "compress/compressors/compressor_table.h"
#include "compress/compressors/npm/compressor.h"
#include "compress/output_text.h"
#include "compress/pipeline.h"
#include "support/text.h"

namespace qor::compress::bun {
namespace {

std::string fixture(const std::string& name) { return test::compress_fixture("bun", name); }

// Lines `from` to `to` of a text, counted from 1 as an editor shows them, without trailing blanks.
std::string line_range(const std::string& text, std::size_t from, std::size_t to) {
  const std::vector<std::string_view> all = output_text::split_trimmed_lines(text);
  std::vector<std::string_view> part(all.begin() + static_cast<std::ptrdiff_t>(from - 1),
                                     all.begin() + static_cast<std::ptrdiff_t>(to));
  return output_text::join_line_views(part);
}

TEST(BunMatcher, TakesAFirstWordBunAndDispatchesPastOptions) {
  const BunCompressor bun;
  EXPECT_TRUE(bun.matches("bun test"));
  EXPECT_TRUE(bun.matches(" bun"));
  EXPECT_FALSE(bun.matches("bunx tsc"));
  EXPECT_FALSE(bun.matches("npx bun test"));
  EXPECT_FALSE(bun.matches(""));
  EXPECT_TRUE(bun.is_fallback());

  // An output each treatment makes something different of: the install keeps only its result line,
  // the build every line, the test run its summary, the default treatment collapses the run.
  const std::string output =
      "Resolving dependencies\n(pass) a [1ms]\nsame\nsame\nsame\nsame\n 1 pass\n 1 package installed [5.00ms]\n"
      "Ran 1 tests across 1 file. [2.00ms]\n";
  const std::string install = compress_install(output), build = compress_build(output).text;
  const std::string test = compress_test(output).text, fallback = output_text::default_treatment(output);
  ASSERT_EQ((std::set<std::string>{install, build, test, fallback}.size()), 4u);
  const struct {
    const char* command;
    const std::string& want;
  } cases[] = {
      {"bun install", install},
      {"bun i", install},
      {"bun add -d typescript", install},
      {"bun remove left-pad", install},
      {"bun test --watch", test},
      {"bun --smol test", test},
      {"bun build ./src/index.ts --outdir out", build},
      {"bun --bun run dev", fallback},
      {"bun x tsc", fallback},  // "x" is listed and comes first
      {"bun pm ls", fallback},
      {"bun --preload-everything test", test},  // a word longer than any listed one is passed over
      {"bun ./script.ts", fallback},
      {"bun", fallback},
  };
  for (const auto& c : cases) EXPECT_EQ(bun.compress(c.command, output).text, c.want) << c.command;
  EXPECT_EQ(bun.compress_output(output), compress_test(output));
}

TEST(BunLines, ResultLinesAndTheirDurations) {
  const struct {
    const char* line;
    bool fail, pass;
  } cases[] = {
      {"(fail) parser > handles empty input [0.42ms]", true, false},
      {"(pass) slow one [1.5s]", false, true},
      {"(pass) greek mu [250\xce\xbcs]", false, true},
      {"(pass) micro sign [250\xc2\xb5s]", false, true},
      {"(pass) ascii [3us]", false, true},
      {"(pass) nanos [4ns]", false, true},
      {"  (fail) indented, trailing blank [7ms]  ", true, false},
      {"(fail)\ttab after the marker [.5ms]", true, false},
      {"(fail) x [1.2.3ms]", false, false},
      {"(fail) x [ms]", false, false},
      {"(fail) x [.ms]", false, false},
      {"(fail) x [slow]", false, false},
      {"(fail) x", false, false},
      {"(fail)x [1ms]", false, false},     // no white space after the marker
      {"(fail)   [1ms]", false, false},    // no name
      {"(fail) x [1ms", false, false},
      {"(fail) x [5mss]", false, false},
      {"(fail) x [1ms] [", false, false},
      {"(skip) x [1ms]", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_test_result_line(c.line, "(fail)"), c.fail) << c.line;
    EXPECT_EQ(is_test_result_line(c.line, "(pass)"), c.pass) << c.line;
  }
}

TEST(BunLines, RanSummaryHeaderAndBannerLines) {
  const struct {
    const char* line;
    bool ran, summary;
  } cases[] = {
      {"Ran 12 tests across 3 files. [45.00ms]", true, true},
      {"Ran 1 tests across 1 file. [3.00ms]", true, true},
      {" Ran 1 tests across 1 file. [3.00ms]", false, true},  // a summary line, not a "Ran" line
      {"Ran x tests across 1 file. [1ms]", false, false},
      {"Ran 3 tests across files. [1ms]", false, false},
      {"Ran 3 tests across 2 files [1ms]", false, false},
      {"Ran 3 tests across 2 filesystems. [1ms]", false, false},
      {" 12 pass", false, true},
      {" 0 fail", false, true},
      {" 30 expect() calls", false, true},
      {"7\tpasses", false, true},
      {" 1 error", false, false},
      {"12pass", false, false},
      {"pass", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_ran_line(c.line), c.ran) << c.line;
    EXPECT_EQ(is_summary_line(c.line), c.summary) << c.line;
  }

  const struct {
    const char* line;
    bool header;
  } headers[] = {
      {"src/parser.test.ts:", true}, {"a.spec.js:  ", true},  {"pkg/a_test.go:", true}, {"b_spec.rb:", true},
      {" src/a.test.ts:", false},    {"src/a.ts:", false},    {"my file.test.ts:", false},
      {"a.test.ts", false},          {"error: a.test.ts:", false}, {":", false}, {"", false},
  };
  for (const auto& c : headers) EXPECT_EQ(is_test_file_header(c.line), c.header) << c.line;

  EXPECT_EQ(runner_name("bun test v1.1.8 (a1b2c3d4)"), "bun test");
  EXPECT_EQ(runner_name("bun test"), "bun test");
  EXPECT_EQ(strip_duration("Ran 3 tests across 2 files. [45.00ms]"), "Ran 3 tests across 2 files.");
  EXPECT_EQ(strip_duration("  Ran 3 tests across 2 files. [4ms] [5ms]"), "  Ran 3 tests across 2 files. [4ms]");
  EXPECT_EQ(strip_duration(" 3 pass [1ms]"), " 3 pass [1ms]");
}

TEST(BunLines, RecognisesTestOutputByAResultAndARanLine) {
  const BunCompressor bun;
  const struct {
    const char* output;
    bool match;
  } cases[] = {
      {"(pass) a [1ms]\nRan 1 tests across 1 file. [2.00ms]\n", true},
      {"(fail) a [1ms]\r\nRan 2 tests across 1 file. [2.00ms]\r\n", true},
      {"(pass) a [1ms]\n(pass) b [1ms]\n 2 pass\n", false},  // no "Ran" line
      {"(pass) a [1ms]\n Ran 1 tests across 1 file. [2.00ms]\n", false},
      {"Ran 1 tests across 1 file. [2.00ms]\n", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(bun.matches_output(c.output), c.match) << c.output;
}

TEST(BunInstall, KeepsResultAndErrorLines) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"bun install v1.1.8\n\n+ left-pad@1.3.0\n\n 1 package installed [120.00ms]\n", " 1 package installed [120.00ms]"},
      {"bun add v1.1.8\n....\n  ..  \nResolving dependencies\nResolved, downloaded and extracted [3]\n"
       "Downloaded x\nExtracted y\nSaved lockfile\n\ninstalled b@1.0.0\n\n3 packages installed [1.00s]\n",
       "Saved lockfile\n3 packages installed [1.00s]"},
      {"bun add v1.1.8\nerror: x failed to resolve\n  bun install error: boom  \n",
       "error: x failed to resolve\n  bun install error: boom"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(compress_install(c.in), c.want) << c.in;
}

TEST(BunBuild, CapsTimingLinesAtTwenty) {
  std::string output = "Bundled 41 modules in 224ms\n";
  for (int i = 0; i < 25; ++i) output += fmt::format("[{} ms] step {}\n", i, i);
  output += "\n  index.js  2.15 KB  (entry point)\n";
  const CompressResult r = compress_build(output);
  std::string want = "Bundled 41 modules in 224ms";
  for (int i = 0; i < 20; ++i) want += fmt::format("\n[{} ms] step {}", i, i);
  want += "\n  index.js  2.15 KB  (entry point)";
  EXPECT_EQ(r.text, want);
  EXPECT_EQ(r.omitted_by_class, (std::map<LineClass, std::uint64_t>{{LineClass::timing_line, 5}}));
  EXPECT_TRUE(r.omitted);
  EXPECT_FALSE(r.tail_resumable);
  // Bracketed times without the blank before "ms" are not timing lines.
  EXPECT_EQ(compress_build("[12ms] bundle\n").text, "[12ms] bundle");
}

TEST(BunTest, PassedRunsAndFailureBlocks) {
  const struct {
    std::string in, want;
  } cases[] = {
      // A passed run is its runner, its counts and its "Ran" line without the time, then whatever
      // follows that line.
      {"bun test v1.1.8 (a1b2c3d4)\n\nsrc/a.test.ts:\n(pass) a [1ms]\n\n 1 pass\n 0 fail\n 1 expect() calls\n"
       "Ran 1 tests across 1 file. [3.00ms]\n  after  \n",
       "bun test\n 1 pass\n 0 fail\n 1 expect() calls\nRan 1 tests across 1 file.\n  after"},
      {"x\r\nx\r\nx\r\nx\r\n", "x\n... (3 more)"},  // nothing kept: collapsed
      // A failure: its excerpt and error through its result line, after the file's header.
      {"a.test.ts:\n(pass) ok [1ms]\n1 | x\nerror: boom\n    at y\n(fail) bad [2ms]\n 1 pass\n 1 fail\n",
       "a.test.ts:\n1 | x\nerror: boom\n    at y\n(fail) bad [2ms]\n 1 pass\n 1 fail"},
      // Carriage returns and trailing blanks go from every line of a block.
      {"a.test.ts:\r\n1 | x\r\nerror: boom \r\n(fail) bad [2ms]\r\n1 | y  \r\n(fail) b2 [1ms]\r\n",
       "a.test.ts:\n1 | x\nerror: boom\n(fail) bad [2ms]\n1 | y\n(fail) b2 [1ms]"},
      // A header whose file has no failure before the next header is passed over; a pending one
      // stays until a block takes it.
      {"a.test.ts:\n(fail) lone [1ms]\nb.test.ts:\n 0 pass\nerror: boom\n(fail) y [2ms]\n",
       " 0 pass\na.test.ts:\nerror: boom\n(fail) y [2ms]"},
      // An unhandled error without any failing result still fails the run; its block runs to the end.
      {"a.test.ts:\nerror: Cannot find module './m'\n\nb.test.ts:\n(pass) ok [1ms]\n 1 pass\n",
       "error: Cannot find module './m'\n\nb.test.ts:\n(pass) ok [1ms]\n 1 pass"},
      // An "error:" that is not at the line's start does not.
      {"  error: indented\n(pass) a [1ms]\n 1 pass\n", " 1 pass"},
      // Failed, but nothing makes an item: the default treatment.
      {"(fail) a [1ms]\nq\nq\nq\nq\n", "(fail) a [1ms]\nq\n... (3 more)\n"},
      {"", ""},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const CompressResult r = compress_test(cases[i].in);
    EXPECT_EQ(r.text, cases[i].want) << i;
    EXPECT_TRUE(r.omitted_by_class.empty()) << i;
  }
}

// What bun 1.4.5 printed, and what the agent gets of it.
TEST(BunFixtures, InstallAndBuild) {
  const BunCompressor bun;
  const struct {
    const char* command;
    const char* file;
    const char* want;
  } cases[] = {
      {"bun install", "install.txt", "Saved lockfile\n14 packages installed [1025.00ms]"},
      {"bun add ../pkgs/missing", "add_missing.txt",
       "error: package.json not found for \"file:../pkgs/missing\" dependency \"../pkgs/missing\"\n"
       "error: ../pkgs/missing failed to resolve"},
      {"bun add ../pkgs/b", "add_postinstall_fails.txt", "error: postinstall script from \"b\" exited with 1"},
      {"bun remove left-pad", "remove.txt", "Saved lockfile"},
      {"bun build src/index.ts --outdir out", "build.txt",
       "Bundled 41 modules in 224ms\n  index.js  2.15 KB  (entry point)"},
  };
  for (const auto& c : cases) EXPECT_EQ(bun.compress(c.command, fixture(c.file)).text, c.want) << c.file;
}

TEST(BunFixtures, TestRuns) {
  const BunCompressor bun;
  const std::string pass = fixture("test_pass.txt");
  EXPECT_EQ(bun.compress("bun test", pass).text,
            "bun test\n 3 pass\n 0 fail\n 3 expect() calls\nRan 3 tests across 2 files.");

  // Three failures in two files: the first of each file under its header.
  const std::string two = fixture("test_fail_two_files.txt");
  const CompressResult r2 = bun.compress("bun test", two);
  EXPECT_EQ(r2.text, "bun test\nmath.test.ts:\n" + line_range(two, 5, 18) + "\n" + line_range(two, 19, 32) +
                         "\ntext.test.ts:\n" + line_range(two, 36, 49) +
                         "\n 2 pass\n 3 fail\n 5 expect() calls\nRan 5 tests across 2 files.");
  EXPECT_TRUE(r2.omitted_by_class.empty());

  // Twenty-five failures: the first twenty blocks, and five counted as dropped.
  const std::string many = fixture("test_fail_25.txt");
  const CompressResult r25 = bun.compress("bun test", many);
  EXPECT_EQ(r25.text, "bun test\nmany.test.ts:\n" + line_range(many, 4, 281) +
                          "\n 0 pass\n 25 fail\n 25 expect() calls\nRan 25 tests across 1 file.");
  EXPECT_EQ(r25.omitted_by_class, (std::map<LineClass, std::uint64_t>{{LineClass::failure, 5}}));
  EXPECT_TRUE(r25.omitted);
  EXPECT_FALSE(r25.tail_resumable);

  // An import of a missing module fails the run without a failing result line: the error reaches
  // the agent, with everything after it.
  const std::string broken = fixture("test_unhandled_error.txt");
  EXPECT_EQ(bun.compress("bun test", broken).text, "bun test\n" + line_range(broken, 7, 18));

  // Each is recognised by its output alone and compressed the same way.
  for (const std::string* out : {&pass, &two, &many, &broken}) {
    EXPECT_TRUE(bun.matches_output(*out));
    EXPECT_EQ(bun.compress_output(*out), bun.compress("bun test", *out));
  }
}

// Through the pipeline's order: bun test output is recognised whatever command ran it, before a
// package manager's command line is looked at; otherwise the command line picks the manager.
TEST(BunFixtures, ThroughThePipeline) {
  auto enabled = std::make_shared<std::atomic<bool>>(true);
  auto slot = std::make_shared<FilterSlot>();
  const CompressionPipeline pipeline(builtin_compressors(), enabled, slot);
  const std::string two = fixture("test_fail_two_files.txt");
  const std::string want = compress_test(two).text;
  EXPECT_EQ(pipeline.compress_command_output("npm test", two).text, want);
  EXPECT_EQ(pipeline.compress_command_output("cd web && bun test", two).text, want);
  EXPECT_EQ(pipeline.compress_command_output("make check", two).text, want);
  const std::string install = fixture("install.txt");
  EXPECT_EQ(pipeline.compress_command_output("cd web && bun install", install).text, compress_install(install));
  const std::string npm_log = "npm http fetch GET 200 https://registry.example/a 5ms\nadded 1 package in 1s\n";
  EXPECT_EQ(pipeline.compress_command_output("npm ci", npm_log).text, npm::compress_install(npm_log));
}

}  // namespace
}  // namespace qor::compress::bun
