// A finished task's captured output and the short preview its completion carries. The output is,
// by the first rule that applies: nothing for a pseudo-terminal task (its screen is no log), the
// JSON a GitHub command-line call printed (github_json.h), the compression pipeline's shorter
// text for a task that asked for compression (compressed_output.h), or the capture files cut to
// 51,200 bytes with a note that says where to read the rest.
//
// Reads at most the limits of readers.h; never fails: unreadable files count as empty. Safe from
// any thread; the compression hook serialises itself.
#pragma once

#include "bash_background/capture_files.h"
#include "bash_background/output/task_output.h"
#include "bash_background/output/cuts.h"
#include "bash_background/persistence.h"

namespace qor::bash_background {
class BgTaskRegistry;
}

namespace qor::bash_background::output {

// The uncompressed output's limits: the whole, and the head and tail kept of a longer one.
inline constexpr std::size_t kPlainOutputLimit = 51'200;
inline constexpr std::size_t kPlainOutputHead = 20'480;
inline constexpr std::size_t kPlainOutputTail = 30'720;
// The preview in a completion.
inline constexpr std::size_t kPreviewLimit = 4'096;
inline constexpr std::size_t kPreviewHead = 2'048;
inline constexpr std::size_t kPreviewTail = 2'048;

// The captured output of a finished task from its record and capture files.
TaskOutput read_task_output(const BgTaskRegistry& registry, const PersistedTask& record,
                              const CaptureFiles& source);

// The capture files cut to 51,200 bytes, with a note when they had more.
TaskOutput read_plain_output(const CaptureFiles& source);

// The completion's preview of a captured output: at most 4,096 bytes, the note kept at its place.
CutText task_output_preview(const TaskOutput& task_output);

// The capture files a preview that is not all of the output points to: the primary capture, and
// the stderr capture when it holds anything.
struct FullOutputPaths {
  std::optional<std::string> output_path;
  std::optional<std::string> stderr_path;
};
FullOutputPaths full_output_paths(const TaskOutput& task_output);

// A path as shown to the agent: invalid UTF-8 replaced.
std::string displayed_path(const std::filesystem::path& path);

// The stderr capture file exists and is not empty (always false for a pseudo-terminal capture).
bool stderr_nonempty(const CaptureFiles& source);
// The displayed primary capture path, and the stderr one of a pipe capture.
std::optional<std::string> displayed_output_path(const CaptureFiles& source);
std::optional<std::string> displayed_stderr_path(const CaptureFiles& source);

}  // namespace qor::bash_background::output
