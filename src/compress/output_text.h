// The text helpers that the compressors, the filters' stages and the compression pipeline share:
// escapes, repeated lines, cuts in the middle, trimmed lines and the words of a command line.
//
// Stateless; safe from any thread. None of these operations fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qor::compress::output_text {

// A copy without terminal escape sequences: ESC "[" up to and including the first byte in
// 0x40-0x7E (the rest of the text when none follows), and ESC with one byte in 0x40-0x5F. Any other
// ESC stays, so a second pass may remove a sequence that the first one joined together.
std::string strip_ansi(std::string_view text);
// The same on an owned text, in its own buffer.
void strip_ansi_in_place(std::string& text);
// Whether strip_ansi could change the text: it holds an ESC.
bool has_escape(std::string_view text);

// Replaces, in place, each control character but tab, line feed and carriage return (C0, DEL and
// the C1 characters U+0080-U+009F) by U+FFFD, as invalid UTF-8 already is: output of a binary
// would otherwise reach the agent raw. ESC stays when `keep_escape` is set, for escape removal to
// read. The text is expected to be valid UTF-8.
void replace_control_characters_in_place(std::string& text, bool keep_escape);

// Each run of more than three identical consecutive lines becomes its line and the line
// "... (N more)". Lines end at "\n", a "\r" before it dropped; a final "\n" is kept only when the
// text had one.
std::string collapse_repeated_lines(std::string_view text);
// The same on an owned text, reusing its buffer: no copy of a large output where the result fits.
void collapse_repeated_lines_in_place(std::string& text);

// The texts with trailing Unicode white space removed, the ones then empty dropped, joined with
// "\n" (none after the last).
std::string join_nonempty_trimmed_lines(const std::vector<std::string_view>& lines);

// The text itself when it is at most `max_bytes` long; otherwise its first `head_bytes` and last
// `tail_bytes` around the line "...<truncated N bytes>...", the cuts moved onto character
// boundaries (the head's down, the tail's up). A text whose head and tail then meet comes back
// whole.
std::string truncate_middle(std::string_view text, std::size_t max_bytes, std::size_t head_bytes,
                            std::size_t tail_bytes);

// The lines of a text (text::split_lines), each without its trailing Unicode white space; empty
// lines are kept. The views point into `text`.
std::vector<std::string_view> split_trimmed_lines(std::string_view text);
// split_trimmed_lines joined with "\n": no carriage return before a line feed, no trailing white
// space, no final line feed.
std::string join_trimmed_lines(std::string_view text);
// The lines joined with "\n", as they are.
std::string join_line_views(const std::vector<std::string_view>& lines);

// A command word as the tool matchers compare it: without leading and trailing quotes (' and "),
// then only what follows its last "/" or "\", then without every trailing ".cmd" (case-sensitive).
// 'C:\tools\prettier.cmd.cmd' and "./node_modules/.bin/prettier" both give prettier.
std::string_view normalized_word(std::string_view word);

// What a compressor gives an output it has no treatment for: escapes removed, runs of repeated
// lines collapsed.
std::string default_treatment(std::string_view output);

// The sub-command of a tool that takes options before it: after the first word that is exactly
// `tool`, the first word that is one of `listed`; every other word (an option, an option's value)
// is passed over. None when either is missing.
std::optional<std::string_view> listed_word_after(std::string_view command, std::string_view tool,
                                                  std::span<const std::string_view> listed);

// A run of ASCII digits, optionally after one "+", as a value that fits 64 bits; nothing for any
// other text (empty, a lone "+", a "-", blanks, an overflow).
std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view s);

// The escape-free, collapsed text cut in its middle to `max_bytes` (`max_bytes` / 2 each side) and
// then to `max_lines` lines: past that, the first `max_lines` lines and "... truncated N lines" on
// a line of its own; otherwise the text without its trailing white space. The last step of the
// compressors whose whole listing is capped by size and line count rather than by class.
std::string cap_text(std::string text, std::size_t max_bytes, std::size_t max_lines);
// cap_text of the views joined with "\n", without joining them when the listing is large.
std::string cap_line_views(const std::vector<std::string_view>& lines, std::size_t max_bytes, std::size_t max_lines);

// text::trim_whitespace with the common ASCII ends handled inline.
std::string_view trim(std::string_view s);
// text::trim_trailing_whitespace with the common ASCII ends handled inline.
std::string_view trim_end(std::string_view s);

// The next word of `rest` (runs of Unicode white space separate words), taken off its front; empty
// when no word is left. Walks a line's words without building a list of them.
std::string_view next_word(std::string_view& rest);

// The first word of a text, white space before it skipped: what a matcher that only asks which
// tool a command runs needs, without splitting the whole command.
std::string_view leading_word(std::string_view text);

}  // namespace qor::compress::output_text
