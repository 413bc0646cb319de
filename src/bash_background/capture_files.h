// Where a task's output is captured: two files for a pipe-mode task (its standard output and
// error), one for a pseudo-terminal task (what the terminal showed). Plain values.
#pragma once

#include <filesystem>
#include <variant>

namespace qor::bash_background {

struct PipeCapture {
  std::filesystem::path stdout;
  std::filesystem::path stderr;
};
struct PtyCapture {
  std::filesystem::path path;
};
using CaptureSource = std::variant<PipeCapture, PtyCapture>;

}  // namespace qor::bash_background
