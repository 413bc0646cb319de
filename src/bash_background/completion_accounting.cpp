/*
 * Takes no counts: each completion gets empty token counts with tokens_skipped set, whatever its
 * record or output.
 */
#include "bash_background/completion_accounting.h"

namespace qor::bash_background {

CompletionTokens account_completion(BgTaskRegistry&, const PersistedTask&, const CaptureSource*, const TaskPaths*,
                                    const output::CapturedOutput*) {
  return CompletionTokens{};
}

}  // namespace qor::bash_background
