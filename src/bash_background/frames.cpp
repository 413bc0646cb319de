/*
 * Turns each kind of frame into one JSON object, written straight into the line of the push frame
 * it returns. Members come out in the order of the calls, so moving a call changes the order of
 * the keys. Where some keys depend on a condition, a named writer lives in its own block and is
 * destroyed before the frame is returned; elsewhere a temporary writer lasts for one statement.
 */
#include "bash_background/frames.h"

#include "support/json_writer.h"

namespace qor::bash_background {

using json_writer::ObjectWriter;

bridge::PushFrame to_frame(const OutputChunkFrame& f) {
  bridge::PushFrame out;
  ObjectWriter(out.line)
      .member("type", f.type)
      .member("request_id", f.request_id)
      .member("kind", f.kind == ChunkKind::Stdout ? "stdout" : "stderr")
      .member("chunk", f.chunk);
  return out;
}

bridge::PushFrame to_frame(const BashCompletedFrame& f) {
  bridge::PushFrame out;
  {
    ObjectWriter w(out.line);
    w.member("type", "bash_completed")
        .member("task_id", f.task_id)
        .member("session_id", f.session_id)
        .member("status", f.status)
        .nullable("exit_code", f.exit_code)
        .member("command", f.command)
        .member("output_preview", f.output_preview)
        .member("output_truncated", f.output_truncated);
    if (f.output_path) w.member("output_path", *f.output_path);
    if (f.stderr_path) w.member("stderr_path", *f.stderr_path);
    if (f.original_tokens) w.member("original_tokens", *f.original_tokens);
    if (f.compressed_tokens) w.member("compressed_tokens", *f.compressed_tokens);
    // Written unconditionally, so a reader can tell that counts were not taken when their keys are
    // missing.
    w.member("tokens_skipped", f.tokens_skipped);
  }
  return out;
}

bridge::PushFrame to_frame(const BashLongRunningFrame& f) {
  bridge::PushFrame out;
  ObjectWriter(out.line)
      .member("type", "bash_long_running")
      .member("task_id", f.task_id)
      .member("session_id", f.session_id)
      .member("command", f.command)
      .member("elapsed_ms", f.elapsed_ms);
  return out;
}

bridge::PushFrame to_frame(const BashPatternMatchFrame& f) {
  bridge::PushFrame out;
  {
    ObjectWriter w(out.line);
    w.member("type", "bash_pattern_match")
        .member("task_id", f.task_id)
        .member("session_id", f.session_id)
        .member("watch_id", f.watch_id)
        .member("match_text", f.match_text)
        .member("match_offset", f.match_offset)
        .member("context", f.context)
        .member("once", f.once)
        .member("reason", f.reason);
    // A missing key means false here, while the completed frame writes this flag either way.
    if (f.output_truncated) w.member("output_truncated", true);
    if (f.output_path) w.member("output_path", *f.output_path);
    if (f.stderr_path) w.member("stderr_path", *f.stderr_path);
  }
  return out;
}

}  // namespace qor::bash_background
