// What compression does to a finished pipe-mode task's output, and what it saved.
//
// Two steps on a finished task's road to the agent:
// - the compressed branch of capturing its output (`capture_compressed`): the raw output goes
//   through the registry's compression hook, the result is normalised (truncation marker lines
//   out, CRLF to LF, no trailing white space) and a shaping to 16 KiB is decided;
// - the accounting of a completion (`account_completion`): the tokens of the raw output (the last
//   128 KiB of each stream only) and of the text the agent receives are counted, and once per task
//   a `compression_events` row records them.
//
// Nothing here fails toward the agent: unreadable captures leave the counts absent, and a missing
// database or harness, or a database error, is logged as a warning under the registry's target.
//
// Threading: any thread. The hook runs under the registry's hook mutex (compressions never
// overlap); the accounting takes the database's lock only for the one insert, with no task lock
// held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bash_background/persistence.h"
#include "bash_background/registry.h"
#include "compress/compress_result.h"

namespace qor::bash_background {

// The raw output handed to the compression hook: whole up to 10 MiB, else its first 4 MiB, the
// truncation marker and its last 6 MiB.
inline constexpr std::uint64_t kCompressInputLimit = 10'485'760;
inline constexpr std::uint64_t kCompressInputHead = 4'194'304;
inline constexpr std::uint64_t kCompressInputTail = 6'291'456;
// The compressed text the agent receives.
inline constexpr std::size_t kCompressedTextLimit = 16'384;
inline constexpr std::size_t kCompressedTextHead = 6'144;
inline constexpr std::size_t kCompressedTextTail = 10'240;
// How much of each stream the token counts describe: its last 128 KiB.
inline constexpr std::size_t kTokenTailBytes = 131'072;

// The lines of `text` (line ends "\n" or "\r\n" removed) except the truncation marker lines: those
// whose trimmed form is "...<truncated " + ASCII digits + " bytes>...". Views into `text`.
std::vector<std::string_view> lines_without_markers(std::string_view text);

// The compressed text as the agent reads it: marker lines dropped, lines joined with "\n",
// trailing white space removed, and one final "\n" again when the text ended in one (and is not
// empty now).
std::string normalise_compressed_text(std::string_view text);

// How the normalised text is fitted into kCompressedTextLimit with its note.
enum class CompressedShape {
  Unchanged,  // the text as it is, no note line in it, not truncated
  Append,     // the note appended when the result fits the limit; otherwise as Cut
  Cut,        // head, note line, tail (with the note's `truncated` set)
};

// The compressed branch's outcome before the note is rendered and the text shaped. The note takes
// `tail_from_line`, `omitted_by_class`, `omitted` and `tail_resumable` from here, `truncated` from
// `raw_truncated` (set when shaping cuts), and the capture paths and stderr flag of the plain
// branch.
struct CompressedCapture {
  std::string text;  // normalised
  std::optional<std::uint64_t> tail_from_line;
  std::map<compress::LineClass, std::uint64_t> omitted_by_class;
  bool omitted = false;
  bool tail_resumable = true;
  bool raw_truncated = false;  // the raw output was cut before the hook saw it
  CompressedShape shape = CompressedShape::Unchanged;
  bool truncated = false;  // what the captured output reports: anything but Unchanged
};

// Runs the hook over the raw output (without a hook the output passes as it is), normalises the
// text and decides the shape: a hook that left lines out, or raw output that was cut, appends the
// note (cuts when the text is over the limit); otherwise a text over the limit is cut, one with
// lines left out per class gets the note appended, and any other stays as it is.
CompressedCapture capture_compressed(const BgTaskRegistry& registry, std::string_view command, std::string raw_text,
                                     bool raw_truncated);

// The token counts of one completion: both present, or both absent with `tokens_skipped`.
struct TokenCounts {
  std::optional<std::uint32_t> original_tokens;
  std::optional<std::uint32_t> compressed_tokens;
  bool tokens_skipped = false;
};

// Counts the raw output and the text the agent receives (`captured_text`; the raw output when
// there is none) and records the task's compression event. The raw output is read from the
// capture source when one is given (pipe mode only), else from the `stdout` and `stderr` of
// `paths`: the last kTokenTailBytes of each, joined by a newline when both hold something. A pty
// task is skipped without a word; a task whose captures cannot be read is skipped with a warning.
TokenCounts account_completion(const BgTaskRegistry& registry, const PersistedTask& record,
                               const std::optional<CaptureSource>& capture, const std::optional<TaskPaths>& paths,
                               std::optional<std::string_view> captured_text);

// Inserts the task's `compression_events` row, at most once per harness, session, task and tool.
// Skipped with a warning before configure attached the database or fixed the harness.
void record_compression_event(const BgTaskRegistry& registry, const PersistedTask& record,
                              std::uint64_t original_bytes, std::uint64_t compressed_bytes,
                              std::uint32_t original_tokens, std::uint32_t compressed_tokens);

}  // namespace qor::bash_background
