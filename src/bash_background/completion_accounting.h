// The token accounting step of a completion: the counts of the raw output and of the text the
// agent receives, and the record of what compression saved. Until the token counter joins, no
// counts are taken and every completion says so.
//
// Runs on whichever thread finalizes the completion, outside every task lock.
#pragma once

#include <cstdint>
#include <optional>

#include "bash_background/capture_source.h"
#include "bash_background/output/captured_output.h"
#include "bash_background/persistence.h"

namespace qor::bash_background {

class BgTaskRegistry;

struct CompletionTokens {
  std::optional<std::uint32_t> original_tokens;
  std::optional<std::uint32_t> compressed_tokens;  // present exactly when original_tokens is
  bool tokens_skipped = true;                      // no counts were taken
};

// `capture` or else `paths` say where the raw output is; `captured` is the text given to the agent.
CompletionTokens account_completion(BgTaskRegistry& registry, const PersistedTask& record,
                                    const CaptureSource* capture, const TaskPaths* paths,
                                    const output::CapturedOutput* captured);

}  // namespace qor::bash_background
