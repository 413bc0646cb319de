// The registry's side of output watches: which files a task's watches read, adding a watch (to an
// ended task too), and where a completion meets the watches: a watched task's end is told through
// them alone.
#include "bash_background/registry.h"
#include "bash_background/snapshot.h"

namespace qor::bash_background {
namespace fs = std::filesystem;

bool BgTaskRegistry::task_has_watches(std::string_view task_id) const { return watches_.watched(task_id); }

void BgTaskRegistry::poll_task_watches(const std::shared_ptr<BgTask>& task, std::optional<std::uint64_t> budget) {
  CaptureFiles capture;
  std::map<fs::path, std::uint64_t> trimmed;
  {
    std::lock_guard lk(task->mu);
    capture = task->capture_files;
    trimmed = task->trimmed_to;
  }
  const auto matches = watches_.scan_new_output(task->task_id, scan_keys(task->task_id, capture), trimmed, budget);
  for (const auto& m : matches) send_frame(to_frame(watches::pattern_match_frame(task->session_id, m)));
}

tl::expected<std::string, watches::WatchError> BgTaskRegistry::add_output_watch(
    const std::string& task_id, const std::optional<std::string>& pattern, const std::optional<std::string>& regex,
    bool once) {
  auto matcher = watch_matcher(pattern, regex);
  if (!matcher) return tl::unexpected(std::move(matcher.error()));
  const auto task = get(task_id);
  if (!task) return tl::unexpected(watches::WatchError{"invalid_request", "task_not_found"});
  CaptureFiles capture;
  bool was_terminal;
  {
    std::lock_guard lk(task->mu);
    capture = task->capture_files;
    was_terminal = is_terminal(task->metadata.status);
  }
  const ScanKeys keys = scan_keys(task_id, capture);
  auto id = watches_.add(task_id, std::move(*matcher), once, keys, !was_terminal);
  if (!id) return id;
  bool terminal;
  {
    std::lock_guard lk(task->mu);
    terminal = is_terminal(task->metadata.status);
  }
  // Ended, before or meanwhile: no sweep will scan it again. Its whole output is read without the
  // watches' lock.
  if (terminal) tell_end_to_new_watch(task, watches_.scan_whole_output(task_id, keys));
  return id;
}

void BgTaskRegistry::tell_end_to_new_watch(const std::shared_ptr<BgTask>& task,
                                           const std::vector<watches::WatchMatch>& matches) {
  // The completion step may be ending the task's watches right now: whichever takes them tells
  // the end. Matches found are new either way, and a step that saw them counts on them.
  const TaskWatches::EndClaim claim = watches_.claim_end(task->task_id);
  if (!claim.claimed) {
    for (const auto& m : matches) send_frame(to_frame(watches::pattern_match_frame(task->session_id, m)));
    return;
  }
  if (!matches.empty() || !claim.flags.matched) {
    // The frames stand in for the completion, so a queued one leaves the queue either way.
    const BgCompletion ended = matches.empty() ? take_or_build_completion(*this, task) : BgCompletion{};
    if (!matches.empty()) (void)take_completion(task->task_id);
    for (const auto& m : matches) send_frame(to_frame(watches::pattern_match_frame(task->session_id, m)));
    if (matches.empty()) send_frame(to_frame(watches::task_exit_frame(ended)));
  }
  // A failure leaves the record undelivered; the frames were sent all the same.
  (void)set_completion_delivered(task);
}

void BgTaskRegistry::remove_output_watch(const std::string& task_id, std::string_view watch_id) {
  watches_.remove(task_id, watch_id);
}

bool BgTaskRegistry::deliver_through_watches(const BgCompletion& completion, bool push_frame) {
  // Without frames (a replayed task) the watches only go.
  return watches_.end_for_completion(completion, !push_frame,
                                     [this](const BashPatternMatchFrame& frame) { send_frame(to_frame(frame)); });
}

}  // namespace qor::bash_background
