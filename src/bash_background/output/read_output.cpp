#include "bash_background/output/capture.h"

#include "bash_background/output/capture_compressed.h"
#include "bash_background/output/github_json.h"
#include "bash_background/output/readers.h"
#include "support/text.h"

namespace qor::bash_background::output {
namespace {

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

bool stderr_nonempty(const CaptureSource& source) {
  const auto* pipes = std::get_if<PipeCapture>(&source);
  if (!pipes) return false;
  const auto size = capture_file_size(pipes->stderr);
  return size && *size != 0;
}

std::optional<std::string> displayed_output_path(const CaptureSource& source) {
  return displayed_path(primary_capture_path(source));
}

std::optional<std::string> displayed_stderr_path(const CaptureSource& source) {
  if (const auto* pipes = std::get_if<PipeCapture>(&source)) return displayed_path(pipes->stderr);
  return std::nullopt;
}

CapturedOutput capture_output(const BgTaskRegistry& registry, const PersistedTask& record,
                              const CaptureSource& source) {
  if (record.mode == BgTaskMode::Pty) {
    CapturedOutput out;
    out.output_path = displayed_output_path(source);
    return out;
  }
  if (auto json = github_json_output(record.command, source)) return std::move(*json);
  if (record.compressed) return capture_compressed(registry, record, source);
  return capture_plain(source);
}

CapturedOutput capture_plain(const CaptureSource& source) {
  HeadTailText read = read_capture_head_tail(source, kCapturedLimit, kCapturedHead, kCapturedTail);
  CapturedOutput out;
  out.output_path = displayed_output_path(source);
  out.stderr_path = displayed_stderr_path(source);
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
  if (read.text.size() <= kCapturedLimit) appended = append_note(read.text, line);
  if (read.text.size() <= kCapturedLimit && appended.size() <= kCapturedLimit) {
    out.text = std::move(appended);
  } else {
    out.text = head_tail_cut_with_note(read.text, kCapturedLimit, kCapturedHead, kCapturedTail, line).text;
  }
  out.note = std::move(note);
  out.truncated = true;
  return out;
}

CutText capture_preview(const CapturedOutput& captured) {
  const std::string& t = captured.text;
  if (captured.kind == OutputKind::Json && t.size() > kPreviewLimit) {
    if (captured.output_path) return {json_output_note(t.size(), *captured.output_path), true};
    return {t, captured.truncated};
  }
  if (!captured.note) {
    CutText cut = head_tail_cut(t, kPreviewLimit, kPreviewHead, kPreviewTail);
    cut.truncated = cut.truncated || captured.truncated;
    return cut;
  }
  if (t.size() <= kPreviewLimit) return {t, captured.truncated};
  std::string kept;
  bool first = true;
  for (std::string_view line : text::split_lines(t)) {
    if (is_note_line(line)) continue;
    if (!first) kept += '\n';
    first = false;
    kept += line;
  }
  OutputNote note = *captured.note;
  note.truncated = true;
  const std::string line = render_output_note(note).value_or(std::string());
  CutText cut = head_tail_cut_with_note(kept, kPreviewLimit, kPreviewHead, kPreviewTail, line);
  cut.truncated = true;
  return cut;
}

}  // namespace qor::bash_background::output
