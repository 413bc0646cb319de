// The ways a task ends, as one table: what status, exit code and reason each produces, and the
// fields every terminal record gets. Also the check that a recorded process id still names the
// task's process before anything is signalled through it.
//
// Pure functions over records, except `owns_recorded_process`, which reads /proc.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "bash_background/persistence.h"
#include "bash_background/registry.h"

namespace qor::bash_background {

// The exit code of a task whose time limit ran out, whatever its command's own code was.
inline constexpr std::int32_t kTimedOutExitCode = 124;
inline constexpr std::string_view kVanishedReason = "process exited without exit marker";

// A process without a handle is the task's only when it leads its own session and started when
// the task's did: at the recorded clock tick since boot, or, for a record without one, in this
// window after the record's wall-clock start (slack for the clock-tick resolution of /proc).
inline constexpr std::uint64_t kOwnStartWindowMs = 60'000;
inline constexpr std::uint64_t kStartSlackMs = 1'000;

struct TaskOutcome {
  BgTaskStatus status = BgTaskStatus::Failed;
  std::optional<std::int32_t> exit_code;
  std::optional<std::string> reason;
  bool operator==(const TaskOutcome&) const = default;
};

// From the exit marker: code 0 completed, another code failed with it, "killed" killed, or
// timed out for a pseudo-terminal task whose time-out kill was pending.
TaskOutcome outcome_of_marker(const ExitMarker& marker, BgTaskMode mode, std::optional<BgTaskStatus> pending_kill);
// A kill of a pipes task: killed without code, or timed out with 124.
TaskOutcome outcome_of_kill(KillReason reason);
// A process gone without leaving a marker.
TaskOutcome vanished_outcome();

// `base` ended now with `outcome`: end stamp and duration, no process id (the group id stays),
// the current format, and delivered when watches report it or nobody awaits its completion.
PersistedTask terminal_record(PersistedTask base, const TaskOutcome& outcome, bool watched);
// A record already terminal on disk, kept as it is but for delivery and format.
PersistedTask already_terminal_record(PersistedTask disk, bool watched);

// Whether the record's process id still names the task's process (see above). Without it, the
// process is taken as gone and never signalled: the id may have been reused by a stranger.
bool owns_recorded_process(const PersistedTask& record);
// Ends the recorded process group, waiting until it is gone, when the record names the group its
// process leads and that process is still the task's own (see above); nothing otherwise. Blocks up
// to about 3 s.
void end_recorded_group(const PersistedTask& record);

}  // namespace qor::bash_background
