// Completions: each finished task reported once to its session. The queue holds at most one
// completion per task and keeps it until the agent acknowledges it; every response of the session
// repeats it meanwhile. Lock discipline: the task's mutex only to copy its record and to read or
// fill its output cache, the queue's mutex only for the queue, the frame slot only to take the
// sink; no two at once, and no file work, compression or frame writing under any of them.
#include <fmt/format.h>

#include "bash_background/accounting.h"
#include "bash_background/cap_capture.h"
#include "bash_background/output/read_output.h"
#include "bash_background/registry.h"
#include "bash_background/snapshot.h"

namespace qor::bash_background {

tl::expected<void, std::string> BgTaskRegistry::complete_if_terminal(const std::shared_ptr<BgTask>& task) {
  PersistedTask record;
  CaptureFiles capture;
  {
    std::lock_guard lk(task->mu);
    // A task that is still running counts as success: there is nothing to deliver yet.
    if (!is_terminal(task->metadata.status)) return {};
    record = task->metadata;
    capture = task->capture_files;
  }
  {
    // The task's mutex is already released here. The cut comes before the read below, so the
    // output is built from files that are already bounded.
    std::lock_guard capture_lk(task->capture_mu);
    cap_capture_files(capture);
  }
  // Empty for a pseudo-terminal task; finalize_completion then reads the capture itself.
  std::optional<output::TaskOutput> task_output = completion_for_task(task);
  finalize_completion(record, capture, nullptr, true, std::move(task_output));
  return {};
}

// Returns a finished pipe task's output, from the cache once that is filled, otherwise read from
// the files with the task's mutex released. A running task or a pseudo-terminal one gives nothing.
std::optional<output::TaskOutput> BgTaskRegistry::completion_for_task(const std::shared_ptr<BgTask>& task) {
  PersistedTask record;
  CaptureFiles capture;
  // Reads the live metadata, so call it only with task->mu held.
  auto finished_pipes = [&] { return is_terminal(task->metadata.status) && task->metadata.mode != BgTaskMode::Pty; };
  {
    std::lock_guard lk(task->mu);
    if (!finished_pipes()) return std::nullopt;
    if (task->task_output) return task->task_output;
    record = task->metadata;
    capture = task->capture_files;
  }
  {
    std::lock_guard capture_lk(task->capture_mu);
    cap_capture_files(capture);
  }
  output::TaskOutput built = output::read_task_output(*this, record, capture);
  std::lock_guard lk(task->mu);
  // The mutex was free during the read, so the state is tested again before anything is cached.
  if (!finished_pipes()) return std::nullopt;
  // When two threads read at once, the first to get here fills the cache. The other drops its own
  // copy and returns the cached one, so both report the same output.
  if (!task->task_output) task->task_output = built;
  return task->task_output;
}

// Uses the first output source there is: the one passed in, then the capture files, then the
// paths. A pseudo-terminal task known only by its paths has no source here, so its preview is a
// default CutText.
void BgTaskRegistry::finalize_completion(const PersistedTask& record, const std::optional<CaptureFiles>& capture,
                                         const TaskPaths* paths, bool push_frame,
                                         std::optional<output::TaskOutput> task_output) {
  if (!is_terminal(record.status)) return;
  if (!task_output) {
    if (capture) {
      task_output = output::read_task_output(*this, record, *capture);
    } else if (paths && record.mode != BgTaskMode::Pty) {
      task_output = output::read_task_output(*this, record, PipeCaptureFiles{paths->stdout, paths->stderr});
    }
  }
  const output::CutText preview = task_output ? output::task_output_preview(*task_output) : output::CutText{};
  // Accounting is handed the task output's whole text, not the preview cut from it.
  const TokenCounts tokens =
      account_completion(*this, record, capture, paths ? std::optional<TaskPaths>(*paths) : std::nullopt,
                         task_output ? std::optional<std::string_view>(task_output->text) : std::nullopt);

  BgCompletion completion;
  completion.task_id = record.task_id;
  completion.session_id = record.session_id;
  completion.command = record.command;
  completion.output_preview = preview.text;
  completion.exit_code = record.exit_code;
  completion.original_tokens = tokens.original_tokens;
  completion.compressed_tokens = tokens.compressed_tokens;
  completion.output_truncated = preview.truncated;
  if (preview.truncated && task_output) {
    output::FullOutputPaths full = output::full_output_paths(*task_output);
    completion.output_path = std::move(full.output_path);
    completion.stderr_path = std::move(full.stderr_path);
  }
  completion.tokens_skipped = tokens.tokens_skipped;
  completion.status = record.status;

  // The order of these tests matters. Watches come first, so a completion they take is neither
  // queued nor sent as a completed frame. A record already marked delivered stops next, which
  // keeps an acknowledged task from being queued again.
  if (deliver_through_watches(completion, push_frame)) return;
  if (record.completion_delivered) return;
  // A task whose completion is still queued stops here, so repeated calls send one completed
  // frame, not several.
  if (!completions_.push_once(completion)) return;
  if (push_frame) send_frame(to_frame(completed_frame(completion)));
}

std::vector<BgCompletion> BgTaskRegistry::drain_completions(std::optional<std::string_view> session) const {
  return completions_.copies(session);
}

std::vector<std::pair<std::string, std::string>> BgTaskRegistry::ack_completions(
    std::optional<std::string_view> session, const std::unordered_set<std::string>& task_ids) {
  return completions_.ack(session, task_ids);
}

std::optional<BgCompletion> BgTaskRegistry::take_completion(std::string_view task_id) {
  return completions_.take(task_id);
}

tl::expected<void, std::string> BgTaskRegistry::set_completion_delivered(const std::shared_ptr<BgTask>& task) {
  auto failed = [](const TaskFileError& e) {
    return tl::unexpected(fmt::format("failed to update completion delivery: {}", e.text()));
  };
  // Held from the read to the assignment, so another holder of this mutex cannot change the record
  // in between and have its change overwritten.
  std::lock_guard lk(task->mu);
  auto record = read_task_json(task->paths.json);
  if (!record) return failed(record.error());
  record->completion_delivered = true;
  record->schema_version = kTaskSchemaVersion;
  if (auto written = write_record_(task->paths.json, *record); !written) return failed(written.error());
  persist_task_db(task->paths, *record);
  // Memory changes only after the write succeeded; on a failed read or write the old metadata
  // stays. The whole record is replaced, so whatever else the file held takes effect too.
  task->metadata = std::move(*record);
  return {};
}

// Makes a task report its end to the session. One still running is marked to notify later; one
// that has ended is delivered at once. A task of another session gets the same error as an unknown
// one.
tl::expected<void, std::string> BgTaskRegistry::promote_task(std::string_view task_id, std::string_view session_id) {
  const auto task = get(task_id);
  if (!task || task->session_id != session_id)
    return tl::unexpected(fmt::format("background task not found: {}", task_id));
  auto failed = [](const TaskFileError& e) {
    return tl::unexpected(fmt::format("failed to promote background task: {}", e.text()));
  };
  bool ended;
  {
    std::lock_guard lk(task->mu);
    auto record = read_task_json(task->paths.json);
    if (!record) return failed(record.error());
    // Must be cleared before complete_if_terminal runs, since finalize_completion does not queue a
    // record marked delivered.
    record->completion_delivered = false;
    if (!is_terminal(record->status)) record->notify_on_completion = true;
    record->schema_version = kTaskSchemaVersion;
    if (auto written = write_record_(task->paths.json, *record); !written) return failed(written.error());
    persist_task_db(task->paths, *record);
    task->metadata = std::move(*record);
    // Read from the task's metadata because the local record has just been moved from.
    ended = is_terminal(task->metadata.status);
  }
  // Outside the mutex: delivery takes it, and the queue's, itself.
  if (ended) return complete_if_terminal(task);
  return {};
}

}  // namespace qor::bash_background
