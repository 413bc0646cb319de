// The records the write pipeline and the steps around it hand back to the edit commands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "format/checker_output.h"

namespace qor::write_pipeline {

using format::ValidationError;

// One diagnostic a language server published for an edited file, as the response shows it.
struct Diagnostic {
  std::string file;
  std::uint32_t line = 0, column = 0, end_line = 0, end_column = 0;
  std::string severity;  // "error", "warning", "information" or "hint"
  std::string message;
  std::optional<std::string> code;
  std::optional<std::string> source;
};

// What the language servers said about an edit within the wait.
struct PostEditDiagnostics {
  std::vector<Diagnostic> diagnostics;       // fresh for the new text, sorted by file, line, column, message
  std::vector<std::string> pending_servers;  // server ids that had not answered in time
  std::vector<std::string> exited_servers;   // server ids whose process ended
};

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
