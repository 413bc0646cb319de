// Output watches: the agent asks to be told when a task's output shows a text or a pattern, and
// each sweep (and the task's end) scans what the task appended since, sending one push frame per
// match. A watched task that ends without any match gets one "task_exit" frame instead of its
// usual completion.
//
// Scans read the new bytes in windows of at most 1 MiB, each preceded by the last 8,192 bytes
// already scanned (the carry), so a match that straddles two reads is still found, memory stays
// bounded however much output arrived between sweeps, and a match is reported once: only a match
// that ends beyond the carry is new. Every offset counts file bytes; invalid UTF-8 is replaced in
// the reported texts only.
//
// Threading: all state sits behind `WatchRegistry::mu`. The functions documented "caller holds the
// lock" expect it held; the others take it themselves. Frames are sent after it is released. The
// reads and matching of a scan run without the lock: a scan copies what it needs (a plan), runs,
// and keeps its outcome only when nothing changed the key meanwhile, else it is planned again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "bash_background/frames.h"

namespace re2 {
class RE2;
}

namespace qor::bash_background {
struct BgCompletion;
}

namespace qor::bash_background::watches {

inline constexpr std::size_t kMaxWatchesPerTask = 8;
// What a scan keeps of the bytes already seen, for matches across two reads.
inline constexpr std::size_t kCarryBytes = 8192;
// The most new bytes one read takes.
inline constexpr std::size_t kScanWindowBytes = 1u << 20;
// Context around a match, in characters.
inline constexpr std::size_t kContextBefore = 101;
inline constexpr std::size_t kContextAfter = 500;

using CompiledRegex = std::shared_ptr<const re2::RE2>;
// A literal (plain, case-sensitive; empty never matches) or a compiled expression.
using WatchMatcher = std::variant<std::string, CompiledRegex>;

struct OutputWatch {
  std::string watch_id;
  std::string task_id;
  WatchMatcher matcher;
  bool once = true;
};

struct WatchMatch {
  std::string watch_id;
  std::string task_id;
  std::string match_text;
  std::string context;
  std::uint64_t match_offset = 0;  // file bytes
  bool once = true;

  bool operator==(const WatchMatch&) const = default;
};

struct WatchRegistry {
  std::mutex mu;
  std::unordered_map<std::string, std::vector<OutputWatch>> active_watches;
  // Per scan key ("{task}:pty", "{task}:stdout", "{task}:stderr"): bytes of the file read so far,
  // and the last bytes of them, starting at a character boundary.
  std::unordered_map<std::string, std::uint64_t> offsets;
  std::unordered_map<std::string, std::string> carries;
  std::unordered_set<std::string> watched_tasks;
  std::unordered_set<std::string> matched_tasks;
  // Ended tasks whose end a watch added after the end already told, so that the completion step,
  // when it comes later, tells nothing more.
  std::unordered_set<std::string> told_ends;
  std::uint64_t next_watch_seq = 0;
  // Per scan key: a stamp renewed at every change of its offset or carry, so that a scan run
  // without the lock can tell whether its outcome still applies. An absent key counts 0.
  std::unordered_map<std::string, std::uint64_t> versions;
  std::uint64_t next_version = 0;
};

// What one scan of a key needs, copied under the lock.
struct ScanPlan {
  std::string key;
  std::string task_id;
  std::filesystem::path path;
  std::vector<OutputWatch> watches;
  std::optional<std::uint64_t> offset;  // none: the file's size when the scan runs
  std::string carry;
  std::uint64_t version = 0;
};

struct ScanOutcome {
  std::vector<WatchMatch> matches;
  std::optional<std::uint64_t> offset;  // none: the file could not be read and the key had none
  std::string carry;
};

struct WatchError {
  std::string code;  // "invalid_request" or "too_many_watches"
  std::string message;
};

// Multi-line mode ("^" and "$" at every line). Error: the engine's text. Call without any lock.
tl::expected<CompiledRegex, std::string> compile_watch_regex(std::string_view pattern);

// Caller holds the lock. Appends a watch and answers its id ("watch-" and 8 hex digits), or
// "too_many_watches" when the task has 8 already.
tl::expected<std::string, WatchError> add_watch(WatchRegistry& registry, const std::string& task_id,
                                                WatchMatcher matcher, bool once);

// Caller holds the lock. A key without an offset starts at the file's current size (0 when it
// cannot be measured), so output older than the first watch is never tested.
void init_scan_offset(WatchRegistry& registry, const std::string& key, const std::filesystem::path& path);
// Caller holds the lock. The key reads its file from the start again.
void reset_scan_state(WatchRegistry& registry, const std::string& key);
// Caller holds the lock. The key's file lost [`marker_at`, `from` + `removed`) but for a marker
// block at `marker_at`, the bytes after it moved down by `removed`: a key that had read into the
// cut goes on after the marker, one beyond it by as much less. A scan planned before is not kept.
void follow_cut(WatchRegistry& registry, const std::string& key, std::uint64_t marker_at, std::uint64_t from,
                std::uint64_t removed);
// Caller holds the lock. Tests the task's watches against what the key has not read yet: at most
// one match per watch per scan, the first new one; `once` watches that matched are removed.
std::vector<WatchMatch> scan_task_output(WatchRegistry& registry, const std::string& key, const std::string& task_id,
                                         const std::filesystem::path& path);

// The same in three steps, so that the lock is held only around the first and the last.
// Caller holds the lock. None when the task has no watches.
std::optional<ScanPlan> plan_scan(WatchRegistry& registry, const std::string& key, const std::string& task_id,
                                  const std::filesystem::path& path);
// No lock. Reads at most `budget` of the bytes the plan has not read (all of them when none),
// beginning at `floor` at the earliest: bytes before it were given back and read as zeros.
ScanOutcome run_scan(const ScanPlan& plan, std::optional<std::uint64_t> budget, std::uint64_t floor);
// Caller holds the lock. False, with nothing kept, when the key changed since the plan (another
// scan, a reset, the end of the task's watches). Otherwise stores where the key has read to,
// answers the matches of the watches still there, and removes the `once` ones among them.
bool commit_scan(WatchRegistry& registry, const ScanPlan& plan, ScanOutcome outcome, std::vector<WatchMatch>& kept);
// Takes the lock for the plan and the commit only; plans again until its outcome is kept or the
// task has no watches left.
std::vector<WatchMatch> scan_without_lock(WatchRegistry& registry, const std::string& key, const std::string& task_id,
                                          const std::filesystem::path& path, std::optional<std::uint64_t> budget,
                                          std::uint64_t floor);
// Caller holds the lock.
void remove_watch(WatchRegistry& registry, const std::string& task_id, std::string_view watch_id);
// Caller holds the lock. Drops the task's watches, its flags and every scan key of it.
void remove_task_watches(WatchRegistry& registry, const std::string& task_id);
// Caller holds the lock. For a watch added to an ended task: takes the task's watch state when it
// is still there and notes that the end is told; false when the completion step took it first
// (and told the end itself).
bool claim_task_end(WatchRegistry& registry, const std::string& task_id);
// Takes the lock. Forgets everything kept of a task that is gone.
void forget_task(WatchRegistry& registry, const std::string& task_id);

struct WatchFlags {
  bool watched = false;  // some watch was added to the task
  bool matched = false;  // some watch of it matched
};
// Caller holds the lock.
WatchFlags task_flags(const WatchRegistry& registry, const std::string& task_id);
// Takes the lock.
WatchFlags find_task_watches(WatchRegistry& registry, const std::string& task_id);

// The frames: one per match, and the one of a watched task that ended without a match.
BashPatternMatchFrame pattern_match_frame(std::string_view session_id, const WatchMatch& match);
BashPatternMatchFrame task_exit_frame(const BgCompletion& completion);

// The watch step of a task's completion: a watched live task that never matched gets its
// task-end frame (handed to `send`), then every watched task loses its watch state. A task rebuilt
// after a restart (`replayed`) only loses its state. False, with nothing done, when the task had
// no watches. True with nothing sent when a watch added after the end told it already. Checked and
// taken under one hold of the lock, so that the end is told once. Takes the lock.
bool end_task_watches(WatchRegistry& registry, const BgCompletion& completion, bool replayed,
                      const std::function<void(BashPatternMatchFrame)>& send);

}  // namespace qor::bash_background::watches
