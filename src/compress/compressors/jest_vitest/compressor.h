// The jest and vitest compressor. A JSON report becomes one count line and one block per failed
// test with its message (at most 20, the rest counted under `failure`); the console report keeps
// the PASS and FAIL lines, the check-mark lines, the blocks under each FAIL line and the closing
// summary lines. Stateless; any thread.
#pragma once

#include <string_view>

#include "compress/compressors/compressor.h"


namespace qor::compress::jest_vitest {

class JestVitestCompressor final : public Compressor {
 public:
  // Any word that names jest or vitest once quotes, folders and ".cmd" are gone.
  bool matches(std::string_view command) const override;
  // The count line says "jest" when the command names jest, else "vitest".
  CompressResult compress(std::string_view command, std::string_view output) const override;
  // The vitest or jest console summary, or a JSON object with "numTotalTests" and "testResults".
  bool matches_output(std::string_view output) const override;
  // Named "jest" when the output has jest's console summary, else "vitest".
  CompressResult compress_output(std::string_view output) const override;
};

// The report compressed under the tool name ("jest" or "vitest").
CompressResult compress_report(std::string_view tool, std::string_view output);

}  // namespace qor::compress::jest_vitest
