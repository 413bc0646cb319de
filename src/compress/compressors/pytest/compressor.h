// The pytest compressor: the session facts (platform, rootdir, collected), the lines that mark a
// test FAILED or ERROR, the failure, error and warning blocks of the report (at most 20, 20 and 10,
// the rest counted by class), the section headings and the final count line. Passing tests and
// progress dots go. Reads no command line once chosen; stateless; any thread.
#pragma once

#include <string_view>

#include "compress/compressors/compressor.h"


namespace qor::compress::pytest {

class PytestCompressor final : public Compressor {
 public:
  // "pytest" as the first word, or "python"/"python3", "-m", "pytest" anywhere in a row.
  bool matches(std::string_view command) const override;
  CompressResult compress(std::string_view command, std::string_view output) const override;
  // A framed FAILURES, ERRORS or short-summary heading, or a final count line.
  bool matches_output(std::string_view output) const override;
};

// Whether the line reads as pytest's final count ("3 passed, 1 failed in 0.12s", framed by "="
// or not, as -q prints it): among its runs of letters one of `words`, and after its first " in "
// a duration such as "0.12s".
bool is_final_count(std::string_view line, bool with_skips);

}  // namespace qor::compress::pytest
