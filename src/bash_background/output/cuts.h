// Shortening a task's output text to a byte limit: a head and a tail kept, joined by a marker line
// that counts the bytes left out ("...<truncated 812 bytes>...") or by a note line (note.h). Cuts
// fall on UTF-8 character boundaries, so a text that was valid stays valid.
//
// Pure functions; safe from any thread. Each call copies at most the text it returns.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qor::bash_background::output {

struct CutText {
  std::string text;
  bool truncated = false;

  bool operator==(const CutText&) const = default;
};

// The marker line standing for `omitted` bytes, line feed included.
std::string truncation_marker(std::uint64_t omitted);

// A text longer than `limit` becomes its first bytes (up to `head`), the marker line and its last
// bytes (up to `tail`), shortened further until the whole fits. With head + tail == limit the
// result never exceeds `limit`.
CutText head_tail_cut(std::string_view text, std::size_t limit, std::size_t head, std::size_t tail);

// The same with `note` in place of the marker line. Marked truncated whenever the note is not
// empty (an empty note gives `head_tail_cut`); a text that fits takes the note at its end.
CutText head_tail_cut_with_note(std::string_view text, std::size_t limit, std::size_t head, std::size_t tail,
                                std::string_view note);

// The text without trailing white space, a line feed and the note; the note alone for an empty
// text.
std::string append_note(std::string_view text, std::string_view note);

// Two byte ranges of a capture and the count of the bytes between them, as one text (invalid
// UTF-8 replaced): the head, a line feed unless it ends in one, the marker line, the tail.
std::string join_head_tail(std::string_view head, std::string_view tail, std::uint64_t omitted);

}  // namespace qor::bash_background::output
