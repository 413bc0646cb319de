/*
 * Builds the status view of a task, and turns such a view or a completion into JSON or a frame. A
 * snapshot copies the record under the task's mutex; it also reads a recent tail of the capture
 * files there, or notes that the finished output is to be fetched once the mutex is released. A
 * completion comes from the queue if one waits there, otherwise from a snapshot plus the finished
 * output. The JSON and frame functions work on these plain copies alone, so they take no lock.
 */
#include "bash_background/snapshot.h"

#include <chrono>

#include "bash_background/output/read_output.h"
#include "bash_background/output/readers.h"
#include "support/text.h"

namespace qor::bash_background {

namespace {

// The last 8,192 bytes of stdout then stderr, stderr starting a line of its own.
output::CutText running_output(const PipeCaptureFiles& pipes) {
  auto out = output::read_tail(pipes.stdout, kRunningPreviewBytes);
  auto err = output::read_tail(pipes.stderr, kRunningPreviewBytes);
  if (out && err) {
    std::string joined = std::move(out->bytes);
    if (!joined.empty() && joined.back() != '\n' && !err->bytes.empty()) joined += '\n';
    joined += err->bytes;
    const bool longer = joined.size() > kRunningPreviewBytes;
    // Cutting from the front favours stderr: 6,000 bytes of stdout without a final newline and
    // 5,000 of stderr join to 11,001 bytes, and the first 2,809 go, all of them stdout. The cut
    // comes before the conversion to UTF-8, so the limit counts raw bytes, and a character split
    // by it is left to the lossy conversion.
    if (longer) joined.erase(0, joined.size() - kRunningPreviewBytes);
    return {text::to_utf8_lossy(joined), out->truncated || err->truncated || longer};
  }
  // When one file cannot be read the other is shown alone; when neither can, the preview is empty
  // and no error is reported.
  if (out) return {text::to_utf8_lossy(out->bytes), out->truncated};
  if (err) return {text::to_utf8_lossy(err->bytes), err->truncated};
  return {};
}

}  // namespace

TaskSnapshot task_snapshot(BgTaskRegistry& registry, const std::shared_ptr<BgTask>& task, FinishedOutput finished) {
  TaskSnapshot s;
  // Carries the choice made under the mutex out of the block below, so that the output is fetched
  // without holding it.
  bool finished_pipes = false;
  {
    std::lock_guard lk(task->mu);
    const PersistedTask& r = task->metadata;
    s.task_id = task->task_id;
    s.status = r.status;
    s.command = r.command;
    s.mode = r.mode;
    s.started_at = r.started_at;
    s.duration_ms = r.duration_ms;
    if (!s.duration_ms && is_terminal(r.status)) {
      const auto elapsed =
          std::chrono::duration_cast<std::chrono::milliseconds>(registry.now() - task->started).count();
      // A negative difference is held at 0, because the cast to unsigned would turn -1 into a huge
      // duration.
      s.duration_ms = elapsed > 0 ? static_cast<std::uint64_t>(elapsed) : 0;
    }
    s.exit_code = r.exit_code;
    s.child_pid = r.child_pid;
    s.workdir = output::displayed_path(r.workdir);
    s.output_path = output::displayed_output_path(task->capture_files);
    s.stderr_path = output::displayed_stderr_path(task->capture_files);
    if (r.mode == BgTaskMode::Pty) {
      s.pty_rows = r.pty_rows.value_or(24);
      s.pty_cols = r.pty_cols.value_or(80);
    } else if (is_terminal(r.status) && (task->task_output || finished == FinishedOutput::Build)) {
      finished_pipes = true;
      // Output built earlier is copied first, so the preview stands even if the call after this
      // block returns nothing.
      if (task->task_output) {
        s.output_preview = task->task_output->text;
        s.output_truncated = task->task_output->truncated;
      }
    } else if (const auto* pipes = std::get_if<PipeCaptureFiles>(&task->capture_files)) {
      output::CutText recent = running_output(*pipes);
      s.output_preview = std::move(recent.text);
      s.output_truncated = recent.truncated;
    }
  }
  if (finished_pipes) {
    if (auto task_output = registry.completion_for_task(task)) {
      s.output_preview = std::move(task_output->text);
      s.output_truncated = task_output->truncated;
    }
  }
  return s;
}

BgCompletion take_or_build_completion(BgTaskRegistry& registry, const std::shared_ptr<BgTask>& task) {
  if (auto queued = registry.take_completion(task->task_id)) return std::move(*queued);
  const TaskSnapshot s = task_snapshot(registry, task);
  BgCompletion c;
  c.task_id = s.task_id;
  c.session_id = task->session_id;
  c.command = s.command;
  c.status = s.status;
  c.exit_code = s.exit_code;
  c.tokens_skipped = false;
  if (is_terminal(s.status) && s.mode == BgTaskMode::Pipes) {
    // The snapshot's preview is passed over here: it holds the whole captured text, whereas a
    // completion carries what task_output_preview makes of it, with that call's own truncated
    // flag.
    if (auto task_output = registry.completion_for_task(task)) {
      output::CutText preview = output::task_output_preview(*task_output);
      c.output_preview = std::move(preview.text);
      c.output_truncated = preview.truncated;
      // The paths are filled in only for a cut preview; completion_json leaves their keys out
      // otherwise.
      if (preview.truncated) {
        output::FullOutputPaths full = output::full_output_paths(*task_output);
        c.output_path = std::move(full.output_path);
        c.stderr_path = std::move(full.stderr_path);
      }
    }
  }
  return c;
}

nlohmann::json snapshot_json(const TaskSnapshot& s) {
  auto or_null = [](const auto& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); };
  nlohmann::json j = nlohmann::json::object();
  // The JSON object keeps its keys sorted, so the order of these assignments does not affect the
  // output.
  j["task_id"] = s.task_id;
  j["status"] = status_name(s.status);
  j["command"] = s.command;
  j["mode"] = mode_name(s.mode);
  j["started_at"] = s.started_at;
  j["duration_ms"] = or_null(s.duration_ms);
  j["exit_code"] = or_null(s.exit_code);
  j["child_pid"] = or_null(s.child_pid);
  j["workdir"] = s.workdir;
  j["output_preview"] = s.output_preview;
  j["output_truncated"] = s.output_truncated;
  j["output_path"] = or_null(s.output_path);
  j["stderr_path"] = or_null(s.stderr_path);
  if (s.pty_rows) j["pty_rows"] = *s.pty_rows;
  if (s.pty_cols) j["pty_cols"] = *s.pty_cols;
  return j;
}

nlohmann::json completion_json(const BgCompletion& c) {
  nlohmann::json j = nlohmann::json::object();
  j["task_id"] = c.task_id;
  j["status"] = status_name(c.status);
  j["exit_code"] = c.exit_code ? nlohmann::json(*c.exit_code) : nlohmann::json(nullptr);
  j["command"] = c.command;
  if (!c.output_preview.empty()) j["output_preview"] = c.output_preview;
  if (c.output_truncated) j["output_truncated"] = true;
  if (c.output_path) j["output_path"] = *c.output_path;
  if (c.stderr_path) j["stderr_path"] = *c.stderr_path;
  if (c.original_tokens) j["original_tokens"] = *c.original_tokens;
  if (c.compressed_tokens) j["compressed_tokens"] = *c.compressed_tokens;
  if (c.tokens_skipped) j["tokens_skipped"] = true;
  return j;
}

// The values are matched by position, so their order must follow the frame's own. Neighbours of
// the same type, such as the two token counts or the two paths, could be swapped without a compile
// error.
BashCompletedFrame completed_frame(const BgCompletion& c) {
  return BashCompletedFrame{c.task_id,
                            c.session_id,
                            std::string(status_name(c.status)),
                            c.exit_code,
                            c.command,
                            c.output_preview,
                            c.output_truncated,
                            c.original_tokens,
                            c.compressed_tokens,
                            c.tokens_skipped,
                            c.output_path,
                            c.stderr_path};
}

}  // namespace qor::bash_background
