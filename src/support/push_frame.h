// PushFrame: an unsolicited line on standard output. Every shape writes "type" first and then
// its keys in a fixed order; nullable keys are written as null, token counts are left out when
// absent.
//
// Lives in support although the bridge owns standard output: every producer of frames (the
// context's status notifier, the warnings probe, worker threads) sits below the bridge. The
// names keep the bridge's namespace, the one the protocol gives them.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace qor::bridge {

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
};

struct ConfigureWarningsFrame {
  std::optional<std::string> session_id;
  std::string project_root;
  std::uint64_t source_file_count = 0;
  bool source_file_count_exceeds_max = false;
  std::uint64_t max_callgraph_files = 0;
  std::vector<nlohmann::json> warnings;
};

struct StatusChangedFrame {
  std::optional<std::string> session_id;
  nlohmann::json snapshot;
};

using PushFrame = std::variant<OutputChunkFrame, BashCompletedFrame, BashLongRunningFrame, BashPatternMatchFrame,
                               ConfigureWarningsFrame, StatusChangedFrame>;

// One compact JSON object (no trailing newline), keys in the shape's order.
std::string serialize_frame(const PushFrame& frame);

}  // namespace qor::bridge
