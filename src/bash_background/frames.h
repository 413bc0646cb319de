// The push frames of background shell tasks: a task's output as it arrives, a finished task, a
// task still running after the reminder interval, and a match of an output watch. Each kind writes
// "type" first and its keys in a fixed order; nullable keys are written as null, token counts are
// left out when absent.
//
// Plain values; built and sent on whatever thread observed the task.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "support/push_frame.h"

namespace qor::bash_background {

enum class ChunkKind { Stdout, Stderr };

struct OutputChunkFrame {
  std::string type;  // chosen by the producer
  std::string request_id;
  ChunkKind kind = ChunkKind::Stdout;
  std::string chunk;
};

struct BashCompletedFrame {
  std::string task_id;
  std::string session_id;
  std::string status;  // one of the task states, e.g. "completed", "timed_out"
  std::optional<std::int32_t> exit_code;
  std::string command;
  std::string output_preview;
  bool output_truncated = false;
  std::optional<std::uint32_t> original_tokens;
  std::optional<std::uint32_t> compressed_tokens;
  bool tokens_skipped = false;
  // Written after "output_truncated", each only when present.
  std::optional<std::string> output_path;
  std::optional<std::string> stderr_path;
};

struct BashLongRunningFrame {
  std::string task_id;
  std::string session_id;
  std::string command;
  std::uint64_t elapsed_ms = 0;
};

struct BashPatternMatchFrame {
  std::string task_id;
  std::string session_id;
  std::string watch_id;
  std::string match_text;
  std::uint64_t match_offset = 0;
  std::string context;
  bool once = false;
  std::string reason;  // "pattern_match" or "task_exit"
  // A task's end whose preview (in `context`) is not all of its output: the mark and the capture
  // files, each written only when set.
  bool output_truncated = false;
  std::optional<std::string> output_path;
  std::optional<std::string> stderr_path;
};

bridge::PushFrame to_frame(const OutputChunkFrame& f);
bridge::PushFrame to_frame(const BashCompletedFrame& f);
bridge::PushFrame to_frame(const BashLongRunningFrame& f);
bridge::PushFrame to_frame(const BashPatternMatchFrame& f);

}  // namespace qor::bash_background
