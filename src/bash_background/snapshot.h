// The status view of one task (`bash_status`, `bash_kill`): who it is, where it runs, how long it
// took, how it ended, and a recent piece of its output: the last 8,192 bytes of a running pipes
// task's stdout and stderr, a finished one's whole captured output, nothing of a pseudo-terminal.
//
// Also the JSON forms the steering commands answer with: a snapshot, and a completion as
// "bg_completions" and `bash_drain_completions` list it. Both are generic bodies, written with
// their keys in byte order.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "bash_background/frames.h"
#include "bash_background/registry.h"

namespace qor::bash_background {

// How much of a running pipes task's output a snapshot shows.
inline constexpr std::uint64_t kRunningPreviewBytes = 8'192;

struct TaskSnapshot {
  std::string task_id;
  BgTaskStatus status = BgTaskStatus::Starting;
  std::string command;
  BgTaskMode mode = BgTaskMode::Pipes;
  std::uint64_t started_at = 0;
  // The record's; for a finished task without one, the time since it was registered; none while
  // it is live.
  std::optional<std::uint64_t> duration_ms;
  std::optional<std::int32_t> exit_code;
  std::optional<std::uint32_t> child_pid;
  std::string workdir;
  std::string output_preview;
  bool output_truncated = false;  // the preview is not the complete output
  std::optional<std::string> output_path;
  std::optional<std::string> stderr_path;  // none for a pseudo-terminal task
  std::optional<std::uint16_t> pty_rows;   // pseudo-terminal tasks only
  std::optional<std::uint16_t> pty_cols;
};

// What a snapshot of a finished pipes task shows: its captured output, built now when it is not
// yet; or, when it is not built yet, the last bytes of its capture as for a running task, so that
// the answer waits for no compression.
enum class FinishedOutput { Build, IfBuilt };

// The task as it is now; never fails. Takes the task's mutex (reading at most 16 KiB under it)
// and then builds a finished task's captured output outside it when asked to.
TaskSnapshot task_snapshot(BgTaskRegistry& registry, const std::shared_ptr<BgTask>& task,
                           FinishedOutput finished = FinishedOutput::Build);

// {"child_pid", "command", "duration_ms", "exit_code", "mode", "output_path", "output_preview",
// "output_truncated", "started_at", "status", "stderr_path", "task_id", "workdir"} (absent values
// as null), and "pty_cols" and "pty_rows" for a pseudo-terminal task.
nlohmann::json snapshot_json(const TaskSnapshot& snapshot);

// A completion in "bg_completions": "task_id", "status", "exit_code" (null when absent) and
// "command" always; "output_preview" when not empty; "output_truncated" and "tokens_skipped" only
// when true; the token counts when taken. Not its session.
nlohmann::json completion_json(const BgCompletion& completion);

// The completion of an ended task, for the notice of its end to a watch added afterwards: the
// queued one, taken out of the queue; else one built from its snapshot (the preview of a finished
// pipes task's captured output, no token counts), carrying the task's own session.
BgCompletion take_or_build_completion(BgTaskRegistry& registry, const std::shared_ptr<BgTask>& task);

// The "bash_completed" frame of a completion.
BashCompletedFrame completed_frame(const BgCompletion& completion);

}  // namespace qor::bash_background
