// The prettier compressor: a check run keeps its "[warn]" and "[error]" lines and anything it does
// not know; a write run's per-file timing lines become "prettier: formatted N files", counting the
// files that changed. Cut to 32 KiB and 250 lines. Stateless; any thread.
#pragma once

#include <string_view>

#include "compress/compressors/compressor.h"


namespace qor::compress::prettier {

class PrettierCompressor final : public Compressor {
 public:
  // Some word normalises to "prettier".
  bool matches(std::string_view command) const override;
  // The command is not read.
  CompressResult compress(std::string_view command, std::string_view output) const override;
  // "Code style issues found", or "Checking formatting..." with a "[warn] " line.
  bool matches_output(std::string_view output) const override;
};

}  // namespace qor::compress::prettier
