// The records the write pipeline and the steps around it hand back to the edit commands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "format/checker_output.h"
#include "lsp/edit_notices.h"

namespace qor::write_pipeline {

using format::ValidationError;
// The language servers' records of an edit live with them.
using lsp::Diagnostic;
using lsp::PostEditDiagnostics;

// The result of `write_format_validate`.
struct WriteOutcome {
  std::vector<ValidationError> validation_errors;      // the full checker's findings
  std::optional<std::string> format_skipped_reason;    // why the formatter did not run or failed
  std::optional<std::string> validate_skipped_reason;  // why the full check gave no result
  // Never set by the pipeline; the command stores its language-server step's result here.
  std::optional<PostEditDiagnostics> post_edit_diagnostics;
  bool formatted = false;        // a formatter ran and exited 0
  bool full_validation = false;  // the mode of this call was "full", whatever the check's outcome
  bool rolled_back = false;      // a file that parsed was made unparseable and got its old text back
  std::optional<bool> syntax_valid;  // the parse after writing and formatting; absent without a grammar
};

}  // namespace qor::write_pipeline
