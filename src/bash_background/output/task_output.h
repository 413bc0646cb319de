// A finished task's output as the agent receives it: the text, whether it is complete, the note
// that says what was left out, and where the capture files are. Plain values; cached per task.
#pragma once

#include <optional>
#include <string>

#include "bash_background/output/note.h"

namespace qor::bash_background::output {

enum class OutputKind : std::uint8_t {
  Compressed,  // shortened by the compression pipeline
  Plain,       // read from the capture files
  Json,        // JSON printed by the GitHub command-line tool
};

struct TaskOutput {
  // Always there for compressed output; for plain output only when it was shortened.
  std::optional<OutputNote> note;
  std::string text;
  std::optional<std::string> output_path;  // the pseudo-terminal capture, or stdout
  std::optional<std::string> stderr_path;  // none for a pseudo-terminal task
  bool truncated = false;                  // the text is not the complete output
  OutputKind kind = OutputKind::Plain;

  bool operator==(const TaskOutput&) const = default;
};

}  // namespace qor::bash_background::output
