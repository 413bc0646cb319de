// What compression saved on a finished task's output.
//
// The accounting of a completion (`account_completion`): the tokens of the raw output (the last
// 128 KiB of each stream only) and of the text the agent receives are counted, and once per task a
// `compression_events` row records them. The compressed text itself is shaped in
// output/read_compressed_output.h.
//
// Nothing here fails toward the agent: unreadable captures leave the counts absent, and a missing
// database or harness, or a database error, is logged as a warning under the registry's target.
//
// Threading: any thread. The accounting takes the database's lock only for the one insert, with no
// task lock held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "bash_background/output/readers.h"
#include "bash_background/persistence.h"
#include "bash_background/registry.h"

namespace qor::bash_background {

// How much of each stream the token counts describe: its last 128 KiB.
inline constexpr std::size_t kTokenTailBytes = output::kFileTailBytes;

// The token counts of one completion: both present, or both absent with `tokens_skipped`.
struct TokenCounts {
  std::optional<std::uint32_t> original_tokens;
  std::optional<std::uint32_t> compressed_tokens;
  bool tokens_skipped = false;
};

// Counts the raw output and the text the agent receives (`captured_text`; the raw output when
// there is none) and records the task's compression event. The raw output is read from the
// capture files when given (pipe mode only), else from the `stdout` and `stderr` of
// `paths`: the last kTokenTailBytes of each, joined by a newline when both hold something. A pty
// task is skipped without a word; a task whose captures cannot be read is skipped with a warning.
TokenCounts account_completion(const BgTaskRegistry& registry, const PersistedTask& record,
                               const std::optional<CaptureFiles>& capture, const std::optional<TaskPaths>& paths,
                               std::optional<std::string_view> captured_text);

// Inserts the task's `compression_events` row, at most once per harness, session, task and tool.
// Skipped with a warning before configure attached the database or fixed the harness.
void record_compression_event(const BgTaskRegistry& registry, const PersistedTask& record,
                              std::uint64_t original_bytes, std::uint64_t compressed_bytes,
                              std::uint32_t original_tokens, std::uint32_t compressed_tokens);

}  // namespace qor::bash_background
