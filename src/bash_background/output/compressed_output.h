// The captured output of a task started with compression: at most 10 MiB of its capture go through
// the registry's compression hook, and the shorter text that comes back is shaped to 16,384 bytes,
// always with a note (rendered only when something was left out, by the hook or by a cut whose
// marker line the shaping takes out).
//
// Runs on whichever thread builds a finished task's output; the hook's own mutex keeps two
// compressions from overlapping.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "bash_background/capture_files.h"
#include "bash_background/output/task_output.h"
#include "bash_background/persistence.h"

namespace qor::bash_background {
class BgTaskRegistry;
}

namespace qor::bash_background::output {

// What the hook is given at most, and the head and tail of a larger capture.
inline constexpr std::uint64_t kCompressInputLimit = 10'485'760;
inline constexpr std::uint64_t kCompressInputHead = 4'194'304;
inline constexpr std::uint64_t kCompressInputTail = 6'291'456;
// The compressed text given to the agent.
inline constexpr std::size_t kCompressedLimit = 16'384;
inline constexpr std::size_t kCompressedHead = 6'144;
inline constexpr std::size_t kCompressedTail = 10'240;

TaskOutput read_compressed_output(const BgTaskRegistry& registry, const PersistedTask& record,
                                  const CaptureFiles& source);

}  // namespace qor::bash_background::output
