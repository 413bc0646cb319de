// The Playwright test-runner compressor. A JSON report becomes a count line and a short entry per
// failed test (at most 20, then a count); the line and list reporters' text becomes one
// "playwright: N tests passed" line for a clean run, or the failure blocks and summary lines. Runs
// cut short ("N interrupted", "N did not run") never read as passed. Reads no command line once
// chosen; stateless; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "compress/compressors/compressor.h"


namespace qor::compress::playwright {

class PlaywrightCompressor final : public Compressor {
 public:
  // Any word that names playwright once quotes, folders and ".cmd" are gone.
  bool matches(std::string_view command) const override;
  CompressResult compress(std::string_view command, std::string_view output) const override;
  // A "Running N tests using M workers" line, or a JSON object with "stats" and "suites".
  bool matches_output(std::string_view output) const override;
};

// The number of tests a "Running N tests using M workers" line announces (leading white space
// aside); none for any other line.
std::optional<std::uint64_t> run_line_count(std::string_view line);

}  // namespace qor::compress::playwright
