// The program's one line diff: a shortest edit script between two lists of lines (Myers' linear-
// space algorithm, no time limit), and its rendering as a unified diff.
//
// Lines that occur in only one of the two lists can never be common, so they are set aside before
// the search: a rewrite that changes every line costs linear time instead of Myers' quadratic
// worst case, and the script stays a shortest one.
//
// Pure functions; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qor::write_pipeline {

// The pairs (index in `a`, index in `b`) of equal lines that a shortest edit script keeps, in
// ascending order of both indexes. Every other line of `a` is deleted, every other line of `b`
// inserted.
std::vector<std::pair<std::size_t, std::size_t>> common_lines(const std::vector<std::string_view>& a,
                                                              const std::vector<std::string_view>& b);

// The lines of a text with their terminators: a line ends after "\n", after "\r\n", or after a
// "\r" that no "\n" follows; a last line without a terminator is a line too.
std::vector<std::string_view> split_terminated_lines(std::string_view text);

// A unified diff from `before` to `after` with `context` lines of context, under the headers
// "--- a/{path}" and "+++ b/{path}" (an absolute path without its leading "/"); the empty text when the two are equal. Lines are those of
// `split_terminated_lines`; a line without terminator is followed by "\n\\ No newline at end of
// file\n".
std::string unified_diff(std::string_view before, std::string_view after, std::string_view path,
                         std::size_t context = 3);

}  // namespace qor::write_pipeline
