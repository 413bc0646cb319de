/*
 * Picks how a task's output is shaped and later shortens that result for previews. The first match
 * wins: terminal tasks yield only a path, then GitHub JSON, compression and plain text are tried
 * in turn. The note is kept as data beside the text, so the preview can render it again with its
 * own cut taken into account instead of editing the old line.
 */
#include "bash_background/output/read_output.h"

#include "bash_background/output/compressed_output.h"
#include "bash_background/output/github_json.h"
#include "bash_background/output/readers.h"
#include "support/text.h"

namespace qor::bash_background::output {
namespace {

// These must match the phrases the note renderer writes; otherwise an old note would stay in a
// preview beside the new one.
constexpr std::string_view kNoteClauses[] = {"full output: read ", "see remaining: tail -n +",
                                             "full output unavailable"};

// A note line left in a text by an earlier shaping; the preview renders its own.
bool is_note_line(std::string_view line) {
  const std::string_view t = text::trim_whitespace(line);
  if (t.size() < 2 || t.front() != '[' || t.back() != ']') return false;
  for (auto clause : kNoteClauses) {
    if (t.find(clause) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

std::string displayed_path(const std::filesystem::path& path) { return text::to_utf8_lossy(path.native()); }

bool stderr_nonempty(const CaptureFiles& source) {
  const auto* pipes = std::get_if<PipeCaptureFiles>(&source);
  if (!pipes) return false;
  const auto size = capture_file_size(pipes->stderr);
  return size && *size != 0;
}

std::optional<std::string> displayed_output_path(const CaptureFiles& source) {
  return displayed_path(primary_capture_path(source));
}

std::optional<std::string> displayed_stderr_path(const CaptureFiles& source) {
  if (const auto* pipes = std::get_if<PipeCaptureFiles>(&source)) return displayed_path(pipes->stderr);
  return std::nullopt;
}

FullOutputPaths full_output_paths(const TaskOutput& task_output) {
  FullOutputPaths out;
  out.output_path = task_output.output_path;
  if (!task_output.stderr_path) return out;
  // A note already recorded whether the error file held anything. Without one the file is measured
  // now, and a size that cannot be had counts as empty.
  const bool holds = task_output.note ? task_output.note->stderr_nonempty
                                      : capture_file_size(*task_output.stderr_path).value_or(0) != 0;
  if (holds) out.stderr_path = task_output.stderr_path;
  return out;
}

TaskOutput read_task_output(const BgTaskRegistry& registry, const PersistedTask& record,
                              const CaptureFiles& source) {
  if (record.mode == BgTaskMode::Pty) {
    TaskOutput out;
    out.output_path = displayed_output_path(source);
    return out;
  }
  // Comes before the compression test, so JSON from a task started with compression does not go
  // through the hook.
  if (auto json = github_json_output(record.command, source)) return std::move(*json);
  if (record.compressed) return read_compressed_output(registry, record, source);
  return read_plain_output(source);
}

TaskOutput read_plain_output(const CaptureFiles& source) {
  HeadTailText read = read_capture_head_tail(source, kPlainOutputLimit, kPlainOutputHead, kPlainOutputTail);
  TaskOutput out;
  out.output_path = displayed_output_path(source);
  out.stderr_path = displayed_stderr_path(source);
  // A capture read whole gets no note, which later makes the preview use the plain marker line.
  if (!read.truncated) {
    out.text = std::move(read.text);
    return out;
  }
  OutputNote note;
  note.output_path = out.output_path;
  note.stderr_path = out.stderr_path;
  note.truncated = true;
  note.stderr_nonempty = stderr_nonempty(source);
  const std::string line = render_output_note(note).value_or(std::string());
  std::string appended;
  if (read.text.size() <= kPlainOutputLimit) appended = append_note(read.text, line);
  // The size test is repeated because the appended text is still empty when the first test failed,
  // and an empty string would pass the second test alone.
  if (read.text.size() <= kPlainOutputLimit && appended.size() <= kPlainOutputLimit) {
    out.text = std::move(appended);
  } else {
    out.text = head_tail_cut_with_note(read.text, kPlainOutputLimit, kPlainOutputHead, kPlainOutputTail, line).text;
  }
  out.note = std::move(note);
  out.truncated = true;
  return out;
}

CutText task_output_preview(const TaskOutput& task_output) {
  const std::string& t = task_output.text;
  // JSON is not cut: above the preview limit a note replaces it, or the whole text is returned if
  // there is no path to name. A large file's note, already standing as the text, normally fits and
  // passes through below.
  if (task_output.kind == OutputKind::Json && t.size() > kPreviewLimit) {
    if (task_output.output_path) return {json_output_note(t.size(), *task_output.output_path), true};
    return {t, task_output.truncated};
  }
  if (!task_output.note) {
    CutText cut = head_tail_cut(t, kPreviewLimit, kPreviewHead, kPreviewTail);
    // The text may fit here and still have lost bytes earlier, so the earlier flag is carried
    // over.
    cut.truncated = cut.truncated || task_output.truncated;
    return cut;
  }
  // A text that fits already ends with or contains whatever note was rendered for it, so nothing
  // is added.
  if (t.size() <= kPreviewLimit) return {t, task_output.truncated};
  std::string kept;
  bool first = true;
  // Old note lines are removed before the cut, so that they neither use up room nor contradict the
  // new note.
  for (std::string_view line : text::split_lines(t)) {
    if (is_note_line(line)) continue;
    if (!first) kept += '\n';
    first = false;
    kept += line;
  }
  OutputNote note = *task_output.note;
  // Set on a copy, this turns "[+3 more errors; ...]" into "[+3 more errors, truncated output;
  // ...]" and replaces a tail command with the file to read, since the preview no longer shows an
  // exact tail.
  note.truncated = true;
  const std::string line = render_output_note(note).value_or(std::string());
  CutText cut = head_tail_cut_with_note(kept, kPreviewLimit, kPreviewHead, kPreviewTail, line);
  cut.truncated = true;
  return cut;
}

}  // namespace qor::bash_background::output
