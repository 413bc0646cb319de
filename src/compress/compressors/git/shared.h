// Rules that several of git's output treatments share.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "compress/output_text.h"

namespace qor::compress::git {

// Whether some line, its leading white space aside, begins as git's failures do ("error:",
// "fatal:", "CONFLICT ", "Automatic merge failed", "! [rejected]", "! [remote rejected]", "failed
// to push"). A treatment that sees one keeps the whole output.
bool has_error_line(std::string_view output);

// The first `max_lines` lines and, when there were more, "... (N more <label>)"; joined and passed
// through output_text::join_trimmed_lines.
std::string cap_list(const std::vector<std::string_view>& lines, std::string_view label, std::size_t max_lines);

// Whether the line is a diffstat's summary (" 3 files changed, 10 insertions(+)").
bool is_diffstat_summary(std::string_view line);

// The line without its leading Unicode white space.
std::string_view without_leading_whitespace(std::string_view line);

// Whether every byte is a hexadecimal digit (0-9, a-f, A-F); true of the empty text.
bool is_hex_digits(std::string_view s);

// What a sub-command without a treatment of its own gets.
using output_text::default_treatment;

}  // namespace qor::compress::git
