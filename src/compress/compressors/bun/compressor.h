// The bun compressor: chosen by a command line whose first word is "bun", or by test-runner output
// alone, and asked only after every other compressor (bun runs the other tools). Installs keep
// their result and error lines; builds at most 20 timing lines; a passing test run becomes its
// summary, a failing one a block per failure (source excerpt, error, the failing result line, and
// the file's header before a file's first failure), at most 20 of them. Stateless; any thread.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "compress/compressors/compressor.h"


namespace qor::compress::bun {

// The sub-command words looked for after "bun", past its options and their values.
inline constexpr std::array<std::string_view, 25> kSubcommands = {
    "i",     "x",     "pm",    "add",    "why",    "run",    "link",    "pack",    "test",
    "exec",  "init",  "repl",  "help",   "info",   "audit",  "patch",   "build",   "remove",
    "update", "unlink", "create", "install", "publish", "upgrade", "outdated",
};

// The units a test's duration may end in, tried in this order: "ms", micro sign, Greek mu, "us",
// "ns", "s".
inline constexpr std::array<std::string_view, 6> kDurationUnits = {"ms", "\xc2\xb5s", "\xce\xbcs", "us", "ns", "s"};

class BunCompressor final : public Compressor {
 public:
  bool matches(std::string_view command) const override;
  CompressResult compress(std::string_view command, std::string_view output) const override;
  bool is_fallback() const override { return true; }
  // Test-runner output: a "(pass)" or "(fail)" result line and a "Ran N tests across M files" line.
  bool matches_output(std::string_view output) const override;
  CompressResult compress_output(std::string_view output) const override;
};

// "(pass) name [0.42ms]" or "(fail) ..." for the marker given: the marker, white space, a test
// name and a bracketed duration at the end.
bool is_test_result_line(std::string_view line, std::string_view marker);
// "Ran 12 tests across 3 files. [45.00ms]" (or "1 file").
bool is_ran_line(std::string_view s);
// A "Ran" line or a count line (" 12 pass", " 0 fail", " 30 expect() calls").
bool is_summary_line(std::string_view line);
// "src/parser.test.ts:": a test file's name, the line a file's results follow.
bool is_test_file_header(std::string_view line);
// The runner's banner without its version: "bun test v1.1.8 (a1b2c3d4)" gives "bun test".
std::string_view runner_name(std::string_view line);
// A "Ran" line without its time; any other line as it is.
std::string_view strip_duration(std::string_view line);

// The result lines, "Saved lockfile" and errors; no progress, banner or package lines.
std::string compress_install(std::string_view output);
// Every line, with at most 20 timing lines.
CompressResult compress_build(std::string_view output);
// A run without a failing result line and without an "error:" line (an unhandled error between
// tests fails the run too) is its summary; otherwise its failure blocks and summary.
CompressResult compress_test(std::string_view output);

}  // namespace qor::compress::bun
