// The mypy compressor: a clean run becomes "mypy: clean"; otherwise error lines are grouped by
// file (files in byte order, each error followed by its notes), error lines without a position
// come first and mypy's "Found ..." line last, every other line dropped; cut to 32 KiB and 300
// lines. Output with nothing recognisable comes back as it was. Stateless; any thread.
#pragma once

#include <string_view>

#include "compress/compressors/compressor.h"


namespace qor::compress::mypy {

class MypyCompressor final : public Compressor {
 public:
  // Some word normalises to "mypy" ("python3 -m mypy", "uv run mypy", ".venv/bin/mypy").
  bool matches(std::string_view command) const override;
  // The command is not read.
  CompressResult compress(std::string_view command, std::string_view output) const override;
  // mypy's closing line: "Success: no issues found in N source files" or "Found N errors in M files ...".
  bool matches_output(std::string_view output) const override;
};

}  // namespace qor::compress::mypy
