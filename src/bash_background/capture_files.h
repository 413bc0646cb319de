// A task's capture files, where its output is written as it runs: two for a pipe-mode task (its
// standard output and error), one for a pseudo-terminal task (what the terminal showed). What is
// read back from them once the task ends is its output (output/task_output.h). Plain values.
#pragma once

#include <filesystem>
#include <variant>

namespace qor::bash_background {

struct PipeCaptureFiles {
  std::filesystem::path stdout;
  std::filesystem::path stderr;
};
struct PtyCaptureFile {
  std::filesystem::path path;
};
using CaptureFiles = std::variant<PipeCaptureFiles, PtyCaptureFile>;

}  // namespace qor::bash_background
