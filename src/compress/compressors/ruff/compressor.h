// The ruff compressor: a clean run becomes "ruff: clean"; a JSON report becomes one
// "CODE: file:row" line per violation, a total and a count per rule; a text report keeps its
// violations (either layout), its "Found N errors." line and its "[*] ..." lines. Violation lines
// are capped by class (20), the totals never. Anything else is only cleaned. Stateless; any
// thread.
#pragma once

#include <string_view>

#include "compress/compressors/compressor.h"


namespace qor::compress::ruff {

class RuffCompressor final : public Compressor {
 public:
  // Some word normalises to "ruff" ("python -m ruff", "uvx ruff", "pre-commit run ruff").
  bool matches(std::string_view command) const override;
  // The command is not read.
  CompressResult compress(std::string_view command, std::string_view output) const override;
  // "All checks passed!", a violation line with a found line, or a JSON array of violations.
  bool matches_output(std::string_view output) const override;
};

// The concise layout's "path:row:col: CODE message": a non-empty path, decimal row and column, and
// a first word that is a capital letter with a digit somewhere after it. Cut at the first three
// colons, so a Windows drive letter spoils it.
bool is_violation_line(std::string_view line);

// "Found N error." / "Found N errors." at the start; not the "(N fixed, M remaining)" form.
bool is_found_line(std::string_view line);

}  // namespace qor::compress::ruff
