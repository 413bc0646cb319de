// The cargo compressor: chosen by a command line whose first word is "cargo", or by test output
// alone. build, check and clippy keep one block per compiler message, capped by class, and the
// closing lines; test keeps the run and result lines and the failure blocks of at most 20 tests,
// and says it left output out when it drops anything the tests printed. Stateless; any thread.
#pragma once

#include <optional>
#include <string_view>

#include "compress/compressors/compressor.h"


namespace qor::compress::cargo {

class CargoCompressor final : public Compressor {
 public:
  bool matches(std::string_view command) const override;
  CompressResult compress(std::string_view command, std::string_view output) const override;
  bool matches_output(std::string_view output) const override;
  CompressResult compress_output(std::string_view output) const override;
};

// After the first word "cargo", the first word that does not begin with "-": "cargo +nightly
// build" names "+nightly".
std::optional<std::string_view> find_subcommand(std::string_view command);

// Some line begins "test result:" or "failures:", or is a failed test's "---- … stdout ----".
bool is_test_output(std::string_view output);
// A line kept from a passing test run: it begins, its indentation aside, "running ", "test
// result:", "Finished " or "error: could not compile".
bool is_test_summary_line(std::string_view line);
// A line of the test runner's or of cargo's own that a test summary may drop unsaid: blank, a
// status line ("   Compiling …", "     Running …"), a summary line, one test's outcome, or
// cargo's "error: test failed, to rerun pass …". Any other line is something a test printed.
bool is_runner_line(std::string_view line);
// A line that ends a compiler message's block: "Updating crates.io index", "Compiling name
// v1.2.3" (a plain version only), or the start of the next message or of the closing lines.
bool is_stop_line(std::string_view line);

CompressResult compress_build(std::string_view output);
CompressResult compress_test(std::string_view output);

}  // namespace qor::compress::cargo
