/*
 * Turns a task's capture into text of bounded size in three steps: read a head and tail of the
 * capture, pass that through the registry's hook, then fit the result and a note to the limit.
 * Both the read and the hook can lose text; the two losses and the final size decide whether the
 * text is returned as it is, gets a note at its end or is cut around one.
 */
#include "bash_background/output/compressed_output.h"

#include "bash_background/output/read_output.h"
#include "bash_background/output/readers.h"
#include "bash_background/registry.h"
#include "support/text.h"

namespace qor::bash_background::output {
namespace {

bool is_truncation_marker(std::string_view line) {
  constexpr std::string_view kOpen = "...<truncated ";
  constexpr std::string_view kClose = " bytes>...";
  const std::string_view t = text::trim_whitespace(line);
  // The fixed parts take 14 and 10 bytes, so 24 bytes or fewer leave no room for a digit;
  // returning here also keeps the length subtraction below from wrapping around.
  if (t.size() <= kOpen.size() + kClose.size()) return false;
  if (t.substr(0, kOpen.size()) != kOpen || t.substr(t.size() - kClose.size()) != kClose) return false;
  const std::string_view digits = t.substr(kOpen.size(), t.size() - kOpen.size() - kClose.size());
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The hook's text without marker lines, without trailing white space, its final line feed kept.
// `cut` tells whether a marker line was taken out.
std::string normalize_compressed(std::string_view text, bool& cut) {
  const bool ends_in_line_feed = !text.empty() && text.back() == '\n';
  std::string out;
  out.reserve(text.size());
  bool first = true;
  for (std::string_view line : text::split_lines(text)) {
    if (is_truncation_marker(line)) {
      cut = true;
      continue;
    }
    if (!first) out += '\n';
    first = false;
    out += line;
  }
  // Dropping a last marker line can leave blank lines at the end, so the trim comes after the
  // loop.
  out.resize(text::trim_trailing_whitespace(out).size());
  if (!out.empty() && ends_in_line_feed) out += '\n';
  return out;
}

}  // namespace

TaskOutput read_compressed_output(const BgTaskRegistry& registry, const PersistedTask& record,
                                  const CaptureFiles& source) {
  HeadTailText raw = read_capture_head_tail(source, kCompressInputLimit, kCompressInputHead, kCompressInputTail);
  compress::TaskFacts facts;
  facts.exit_code = record.exit_code;
  facts.status = status_name(record.status);
  facts.timeout_ms = record.timeout_ms;
  facts.stdout_end = raw.stdout_end;
  compress::CompressResult result = registry.compress_task_output(record.command, std::move(raw.text), facts);
  // A marker a compressor put where it cut goes with the rest, and the note says output is left out.
  bool marker_cut = false;
  std::string t = normalize_compressed(result.text, marker_cut);
  // Where the marker stood is not recorded, so the text no longer counts as an exact tail and the
  // note names the whole file instead of a line to resume from.
  if (marker_cut && !result.omitted) {
    result.omitted = true;
    result.tail_resumable = false;
    result.tail_from_line.reset();
  }

  OutputNote note;
  note.tail_from_line = result.tail_from_line;
  note.omitted_by_class = result.omitted_by_class;
  note.omitted = result.omitted;
  note.tail_resumable = result.tail_resumable;
  note.output_path = displayed_output_path(source);
  note.stderr_path = displayed_stderr_path(source);
  note.truncated = raw.truncated;
  note.stderr_nonempty = stderr_nonempty(source);

  // The flag must be set before the note is rendered: it changes the wording and rules out the
  // tail command.
  auto cut = [&] {
    note.truncated = true;
    const std::string line = render_output_note(note).value_or(std::string());
    t = head_tail_cut_with_note(t, kCompressedLimit, kCompressedHead, kCompressedTail, line).text;
  };
  auto append = [&] {
    const auto line = render_output_note(note);
    if (!line) return;
    std::string appended = append_note(t, *line);
    // A text of 16,380 bytes fits alone, but with a line feed and a 60-byte note it would reach
    // 16,441, so it is cut instead.
    if (appended.size() <= kCompressedLimit) {
      t = std::move(appended);
    } else {
      cut();
    }
  };

  // Stays true in each branch but the last, where no loss was reported and the text fits.
  bool truncated = true;
  if (result.omitted || raw.truncated) {
    if (t.size() > kCompressedLimit) {
      cut();
    } else {
      append();
    }
  } else if (t.size() > kCompressedLimit) {
    cut();
  } else if (!result.omitted_by_class.empty()) {
    append();
  } else {
    truncated = false;
  }

  TaskOutput out;
  out.output_path = note.output_path;
  out.stderr_path = note.stderr_path;
  out.note = std::move(note);
  out.text = std::move(t);
  out.truncated = truncated;
  out.kind = OutputKind::Compressed;
  return out;
}

}  // namespace qor::bash_background::output
