/*
 * Keeps finished tasks in one deque under one mutex: push_once appends, copies reads without
 * removing, and ack and take remove. Because push_once searches and appends under a single lock,
 * two threads that report the same task cannot both queue it. An answer from holds may be out of
 * date by the time its caller acts on it, so push_once does not rely on one.
 */
#include "bash_background/completion_queue.h"

#include <algorithm>

namespace qor::bash_background {

bool CompletionQueue::holds(std::string_view task_id) const {
  std::lock_guard lk(mu_);
  bool queued = false;
  for (const auto& c : queue_) queued = queued || c.task_id == task_id;
  return queued;
}

bool CompletionQueue::push_once(BgCompletion completion) {
  std::lock_guard lk(mu_);
  for (const auto& queued : queue_) {
    if (queued.task_id == completion.task_id) return false;
  }
  queue_.push_back(std::move(completion));
  return true;
}

std::vector<BgCompletion> CompletionQueue::copies(std::optional<std::string_view> session) const {
  std::vector<BgCompletion> out;
  std::lock_guard lk(mu_);
  for (const auto& c : queue_) {
    if (!session || c.session_id == *session) out.push_back(c);
  }
  return out;
}

bool ack_completions_match(std::optional<std::string_view> session, const std::unordered_set<std::string>& task_ids,
                           std::vector<std::pair<std::string, std::string>>& removed, const BgCompletion& completion) {
  if (session && completion.session_id != *session) return false;
  // An empty set acknowledges nothing; it does not stand for all tasks.
  if (task_ids.empty() || !task_ids.count(completion.task_id)) return false;
  removed.emplace_back(completion.task_id, completion.session_id);
  return true;
}

std::vector<std::pair<std::string, std::string>> CompletionQueue::ack(std::optional<std::string_view> session,
                                                                      const std::unordered_set<std::string>& task_ids) {
  std::vector<std::pair<std::string, std::string>> removed;
  std::lock_guard lk(mu_);
  // The predicate runs once for each element, so its side effect records each removed pair exactly
  // once.
  std::erase_if(queue_, [&](const BgCompletion& c) { return ack_completions_match(session, task_ids, removed, c); });
  return removed;
}

std::optional<BgCompletion> CompletionQueue::take(std::string_view task_id) {
  std::lock_guard lk(mu_);
  const auto it = std::find_if(queue_.begin(), queue_.end(), [&](const BgCompletion& c) { return c.task_id == task_id; });
  if (it == queue_.end()) return std::nullopt;
  // Moved out before the erase, which destroys the element and invalidates the iterator.
  BgCompletion taken = std::move(*it);
  queue_.erase(it);
  return taken;
}

}  // namespace qor::bash_background
