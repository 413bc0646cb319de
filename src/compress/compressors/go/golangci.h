// The golangci-lint compressor: a JSON report becomes a count line and the issues grouped by
// linter; a text report keeps its positioned lines and its issue summary. The command line is
// never read. Stateless; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "compress/compressors/compressor.h"

namespace qor::compress::go {

// Whether the text holds "<file>.go:<line>:<column>:" at its first ".go:", both numbers present.
bool is_diagnostic_line(std::string_view text);

struct GolangciPosition {
  std::string filename;
  std::uint64_t line = 0;
  std::uint64_t column = 0;
};

struct GolangciIssue {
  std::string from_linter;
  std::string text;
  GolangciPosition pos;
};

// The issues of a JSON report, read strictly: any missing or repeated key that a record names, a
// value of the wrong kind (a line of -1 or 12.0 among them), or anything but white space after the
// object makes the report unreadable (nullopt). Keys no record names are skipped.
std::optional<std::vector<GolangciIssue>> read_golangci_json(std::string_view text);

class GolangciCompressor final : public Compressor {
 public:
  // Some word of the command, as it stands, is "golangci-lint".
  bool matches(std::string_view command) const override;
  CompressResult compress(std::string_view command, std::string_view output) const override;
  // A JSON object whose "Issues" is an array, or text with a positioned line and an issue count.
  bool matches_output(std::string_view output) const override;
};

}  // namespace qor::compress::go
