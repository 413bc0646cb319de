// The eslint compressor: eslint's JSON report (an array of per-file objects) and its two console
// layouts (a file line with indented findings; one "path:line:col: severity ..." line per finding)
// become one two-line entry per finding, files in byte order, capped per severity, with a count
// line (JSON) or eslint's own "N problems" line (console). Output it cannot read is only cleaned.
// Stateless; any thread.
#pragma once

#include <string_view>

#include "compress/compressors/compressor.h"


namespace qor::compress::eslint {

class EslintCompressor final : public Compressor {
 public:
  // Some word normalises to "eslint".
  bool matches(std::string_view command) const override;
  // The command is not read.
  CompressResult compress(std::string_view command, std::string_view output) const override;
  // A "✖ N problems" / "✔ ... problem" line, or a JSON array holding a {filePath, messages} object.
  bool matches_output(std::string_view output) const override;
};

}  // namespace qor::compress::eslint
