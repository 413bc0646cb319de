// The bracketed note that closes a shortened task output: what was left out and where the whole
// of it can be read ("[truncated output; full output: read "/s/x.stdout"]"), and the note that
// stands instead of a JSON output too large to show.
//
// Pure functions over plain values; safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "compress/compress_result.h"

namespace qor::bash_background::output {

// What a note line is rendered from.
struct OutputNote {
  // The first line shown when only an exact tail of the output was kept.
  std::optional<std::uint64_t> tail_from_line;
  std::optional<std::string> output_path;  // the primary capture file, as displayed
  std::optional<std::string> stderr_path;  // the stderr capture file, as displayed
  // Lines that compression left out, per class.
  std::map<compress::LineClass, std::uint64_t> omitted_by_class;
  bool omitted = false;         // compression left lines out
  bool tail_resumable = false;  // the text shown is an exact tail: the rest reads from tail_from_line on
  bool truncated = false;       // bytes were cut away
  bool stderr_nonempty = false;  // the stderr capture file exists and is not empty

  bool operator==(const OutputNote&) const = default;
};

// The note line, or none when there is nothing to say (nothing omitted, nothing cut).
std::optional<std::string> render_output_note(const OutputNote& note);

// "[JSON output {ceil(size / 1024)} KB; full output: read "<path>"]".
std::string json_output_note(std::uint64_t size, std::string_view path);

// The path in double quotes, each double quote in it preceded by a backslash.
std::string quote_path(std::string_view path);

}  // namespace qor::bash_background::output
