// Replay: how a bridge takes back the tasks of one session from the records an earlier bridge left
// (rows of the task table, else the record files). Each record is judged once: still running
// (followed by the watchdog from then on), ended meanwhile (its exit marker tells how), or lost
// (a pseudo-terminal nobody holds any more, a process gone without a marker, a start that never
// finished, a task older than a day). The decision is written back, unread completions are queued
// without a frame, and every record is registered so the steering commands see it again.
//
// Records whose id this bridge has registered already are left alone: a task this bridge runs is
// never judged from its files, and one replayed before keeps its entry and queued completion.
//
// The first replay of a process also deletes bundles reported long ago and old quarantine entries.
//
// Main thread only (configure and the steering commands); the watchdog may run meanwhile and sees
// a registered record at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "bash_background/persistence.h"
#include "bash_background/registry.h"
#include "bash_background/termination.h"

namespace qor::bash_background {

// A pipes task older than this is taken as orphaned, whatever its marker says.
inline constexpr std::uint64_t kOrphanAgeMs = 86'400'000;
// The clean-up deletes reported bundles and quarantine entries untouched this long.
inline constexpr std::uint64_t kBundleKeepSecs = 86'400;
inline constexpr std::uint64_t kQuarantineKeepSecs = 2'592'000;

inline constexpr std::string_view kSpawnAbortedReason = "spawn aborted";
inline constexpr std::string_view kPtyLostReason = "pty_lost_on_bridge_restart";
inline constexpr std::string_view kOrphanedReason = "orphaned (>24h)";
inline constexpr std::string_view kKillingRecoveredReason = "recovered from inconsistent killing state on replay";

// What replay decides for one record.
struct ReplayVerdict {
  bool close = false;               // false: the record stays as it is
  TaskOutcome outcome;              // when closing
  bool write_killed_marker = false;  // unless a marker file exists already
  // The outcome tells of a kill that nobody made yet: the recorded group goes first, while its
  // process is still the task's own.
  bool end_group = false;
  bool killing_had_marker = false;   // a killing record whose process had written its marker
};

// Judges a record of the session by its status, mode, exit marker and process. `now_ms` is the
// wall clock in ms, 0 when it cannot be read. Reads files and /proc; writes and signals nothing.
ReplayVerdict judge_replayed_record(const PersistedTask& record, const TaskPaths& paths, std::uint64_t now_ms);

// The record closed with `outcome` at `now_ms`: end stamp, duration, no process, the reason, and
// delivered when nobody awaits its completion.
PersistedTask close_replayed_record(PersistedTask record, const TaskOutcome& outcome, std::uint64_t now_ms);

// Brings the records of `session_id` under `base` back into the registry; with a project root,
// only that project's. Errors: the session directory's listing error.
tl::expected<void, std::string> replay_tasks(BgTaskRegistry& registry, const std::filesystem::path& base,
                                             std::string_view session_id,
                                             const std::optional<std::filesystem::path>& project_root);

// The session's records, as the task table lists them (start order) when it has any, else from
// the session directory (by file name). Database trouble falls back to the files, with a warning.
tl::expected<std::vector<PersistedTask>, std::string> load_session_records(BgTaskRegistry& registry,
                                                                           const std::filesystem::path& base,
                                                                           std::string_view session_id);

// The records of the session directory, by file name. Unreadable ones, and ones naming a task id
// that is no plain file name, are quarantined and skipped. A missing directory gives none.
tl::expected<std::vector<PersistedTask>, std::string> read_session_task_files(const std::filesystem::path& base,
                                                                              std::string_view session_id);

// Queues a replayed terminal record's completion (no frame) unless it was delivered.
void queue_replayed_completion(BgTaskRegistry& registry, const PersistedTask& record, const TaskPaths& paths);

// The once-per-process clean-up under `base`, with the wall clock at `now`: reported bundles older
// than a day, unreadable records (quarantined) and quarantine entries older than 30 days. The error
// ends the clean-up early; the caller logs it.
tl::expected<void, std::string> collect_persisted_garbage(const std::filesystem::path& base,
                                                          std::chrono::system_clock::time_point now);

// Whether two project roots name the same directory: each is canonicalised when it can be, then
// compared by components ("." and trailing separators ignored).
bool same_project_root(const std::filesystem::path& record_root, const std::filesystem::path& canonical_root);

}  // namespace qor::bash_background
