// The completion queue: the finished tasks not yet acknowledged, at most one completion per task,
// oldest first. Every response of a session repeats its queued completions until the agent
// acknowledges them.
//
// Ownership: held by the registry. Threading: every call takes the queue's mutex, only for the
// queue itself: no file work, compression or frame writing under it. Lock order: the task map's
// mutex may be held around it (an id is allocated against both); no other lock is taken inside it.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "bash_background/persistence.h"

namespace qor::bash_background {

// One finished task as reported to the agent.
struct BgCompletion {
  std::string task_id;
  std::string session_id;
  BgTaskStatus status = BgTaskStatus::Completed;
  std::optional<std::int32_t> exit_code;
  std::string command;
  std::string output_preview;
  bool output_truncated = false;
  std::optional<std::uint32_t> original_tokens;
  std::optional<std::uint32_t> compressed_tokens;
  bool tokens_skipped = false;
  // Where the whole output can be read, given when the preview is not all of it: the primary
  // capture, and the stderr capture when that holds anything.
  std::optional<std::string> output_path;
  std::optional<std::string> stderr_path;
};

class CompletionQueue {
 public:
  // Whether a completion of the task is queued.
  bool holds(std::string_view task_id) const;
  // Queues `completion` unless one of its task is queued already; false then.
  bool push_once(BgCompletion completion);
  // Copies of the completions of `session` (of every session when none), oldest first.
  std::vector<BgCompletion> copies(std::optional<std::string_view> session) const;
  // Removes the completions that `ack_completions_match` selects; their (task, session) pairs in
  // queue order.
  std::vector<std::pair<std::string, std::string>> ack(std::optional<std::string_view> session,
                                                       const std::unordered_set<std::string>& task_ids);
  // Takes the task's first completion out of the queue.
  std::optional<BgCompletion> take(std::string_view task_id);

 private:
  mutable std::mutex mu_;
  std::deque<BgCompletion> queue_;
};

// Whether an acknowledgement removes `completion`: its session is `session` (any when none), and
// `task_ids`, not empty, holds its task. A removed completion's (task, session) pair is added to
// `removed`.
bool ack_completions_match(std::optional<std::string_view> session, const std::unordered_set<std::string>& task_ids,
                           std::vector<std::pair<std::string, std::string>>& removed, const BgCompletion& completion);

}  // namespace qor::bash_background
