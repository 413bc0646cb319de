/*
 * Serialises one frame of any kind into a compact JSON object. serialize_frame starts an empty
 * string and lets std::visit pick the Build overload for the kind the frame holds; that overload
 * writes the members straight into the string through an ObjectWriter. No line feed is added here.
 */
#include "support/push_frame.h"

#include "support/json_writer.h"

namespace qor::bridge {
namespace {

using json_writer::ObjectWriter;

// Holds only a reference to the caller's string, so it must not outlive it. The member calls run
// in the order the keys appear; moving one changes the line.
struct Build {
  std::string& out;
  void operator()(const OutputChunkFrame& f) const {
    ObjectWriter(out)
        .member("type", f.type)
        .member("request_id", f.request_id)
        .member("kind", f.kind == ChunkKind::Stdout ? "stdout" : "stderr")
        .member("chunk", f.chunk);
  }
  void operator()(const BashCompletedFrame& f) const {
    // The writer is a named variable because optional members interrupt the chain; all calls must
    // go to this one object to land in the same JSON object.
    ObjectWriter w(out);
    w.member("type", "bash_completed")
        .member("task_id", f.task_id)
        .member("session_id", f.session_id)
        .member("status", f.status)
        .nullable("exit_code", f.exit_code)
        .member("command", f.command)
        .member("output_preview", f.output_preview)
        .member("output_truncated", f.output_truncated);
    // An unset token count leaves its key out altogether, so a reader must not expect both keys.
    if (f.original_tokens) w.member("original_tokens", *f.original_tokens);
    if (f.compressed_tokens) w.member("compressed_tokens", *f.compressed_tokens);
    w.member("tokens_skipped", f.tokens_skipped);
  }
  void operator()(const BashLongRunningFrame& f) const {
    ObjectWriter(out)
        .member("type", "bash_long_running")
        .member("task_id", f.task_id)
        .member("session_id", f.session_id)
        .member("command", f.command)
        .member("elapsed_ms", f.elapsed_ms);
  }
  void operator()(const BashPatternMatchFrame& f) const {
    ObjectWriter(out)
        .member("type", "bash_pattern_match")
        .member("task_id", f.task_id)
        .member("session_id", f.session_id)
        .member("watch_id", f.watch_id)
        .member("match_text", f.match_text)
        .member("match_offset", f.match_offset)
        .member("context", f.context)
        .member("once", f.once)
        .member("reason", f.reason);
  }
  void operator()(const ConfigureWarningsFrame& f) const {
    ObjectWriter(out)
        .member("type", "configure_warnings")
        .nullable("session_id", f.session_id)
        .member("project_root", f.project_root)
        .member("source_file_count", f.source_file_count)
        .member("source_file_count_exceeds_max", f.source_file_count_exceeds_max)
        .member("max_callgraph_files", f.max_callgraph_files)
        .member("warnings", f.warnings);
  }
  void operator()(const StatusChangedFrame& f) const {
    ObjectWriter(out).member("type", "status_changed").nullable("session_id", f.session_id).member("snapshot", f.snapshot);
  }
};

}  // namespace

std::string serialize_frame(const PushFrame& frame) {
  std::string out;
  // The visit compiles only if each kind the frame can hold has a matching overload.
  std::visit(Build{out}, frame);
  return out;
}

}  // namespace qor::bridge
