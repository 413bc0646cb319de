// The watches of the registry's tasks: the watch state of watches.h behind its one mutex, and the
// scans a task's watches make of its capture files.
//
// Ownership: held by the registry. Threading: every call takes the watches' mutex for its own
// steps only; files are read and matched without it (a scan plans, runs, then commits), and the
// frames of the matches are the caller's to send, after it. Lock order: it may be taken with a
// task's mutex held (an ending reads whether the task is watched), never the other way round, and
// no other lock is taken inside it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "bash_background/cap_capture.h"
#include "bash_background/capture_files.h"
#include "bash_background/watches.h"

namespace qor::bash_background {

// A task's scan keys ("{task}:pty", or "{task}:stdout" and "{task}:stderr") and the capture file
// each reads.
using ScanKeys = std::vector<std::pair<std::string, std::filesystem::path>>;
ScanKeys scan_keys(const std::string& task_id, const CaptureFiles& capture);

// The matcher of a watch request: the `regex` when given, else the literal `pattern`. Errors:
// "invalid_request" with "bash_notify: invalid regex: {}" or "bash_notify: missing pattern or regex".
tl::expected<watches::WatchMatcher, watches::WatchError> watch_matcher(const std::optional<std::string>& pattern,
                                                                       const std::optional<std::string>& regex);

class TaskWatches {
 public:
  // Whether some watch was added to the task.
  bool watched(std::string_view task_id) const;
  // Adds a watch and answers its id; a task still live reads only what its captures get from now
  // on. Error: "too_many_watches".
  tl::expected<std::string, watches::WatchError> add(const std::string& task_id, watches::WatchMatcher matcher,
                                                     bool once, const ScanKeys& keys, bool live);
  void remove(const std::string& task_id, std::string_view watch_id);
  // The matches in what each key has not read yet, at most `budget` bytes of each (all when none),
  // from the key's trimmed-to offset in `trimmed` at the earliest.
  std::vector<watches::WatchMatch> scan_new_output(const std::string& task_id, const ScanKeys& keys,
                                                   const std::map<std::filesystem::path, std::uint64_t>& trimmed,
                                                   std::optional<std::uint64_t> budget);
  // A cut of the key's capture file that moved its later bytes (`watches::follow_cut`).
  void follow_cut(const std::string& key, const CaptureCut& cut);
  // The matches in the whole output of an ended task, read from the start again.
  std::vector<watches::WatchMatch> scan_whole_output(const std::string& task_id, const ScanKeys& keys);

  // A watch added to an ended task: the task's flags as they were, and whether this call took its
  // watch state (and so tells its end) rather than the completion step.
  struct EndClaim {
    watches::WatchFlags flags;
    bool claimed = false;
  };
  EndClaim claim_end(const std::string& task_id);
  // The watch step of a task's completion (`watches::end_task_watches`).
  bool end_for_completion(const BgCompletion& completion, bool replayed,
                          const std::function<void(BashPatternMatchFrame)>& send);
  // Forgets everything kept of a task that is gone.
  void forget(const std::string& task_id);

  // The state itself, for the tests.
  watches::WatchRegistry& state() { return state_; }

 private:
  mutable watches::WatchRegistry state_;
};

}  // namespace qor::bash_background
