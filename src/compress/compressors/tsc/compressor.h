// The tsc compressor: keeps the compiler's plain-format diagnostic lines, grouped by file in
// byte order with caps per file and on the number of files, then the file-less diagnostics and
// the compiler's own count line. The command line is never read. Stateless; any thread.
#pragma once

#include <optional>
#include <string_view>

#include "compress/compressors/compressor.h"


namespace qor::compress::tsc {

class TscCompressor final : public Compressor {
 public:
  // Some word of the command, as it stands, is "tsc".
  bool matches(std::string_view command) const override;
  CompressResult compress(std::string_view command, std::string_view output) const override;
  // Some line is a diagnostic line.
  bool matches_output(std::string_view output) const override;
};

// The file a plain-format diagnostic names: the text before the "(" that opens the last
// parenthesised group before the first "): error TS", when that group is a comma-separated list
// of numbers. "app/(shop)/page.tsx(3,5): error TS2304: …" names "app/(shop)/page.tsx".
std::optional<std::string_view> diagnostic_file(std::string_view line);

// A line with a file and ": error TS", or a file-less "error TS<digit>…" line.
bool is_diagnostic_line(std::string_view line);

}  // namespace qor::compress::tsc
