/*
 * Small stateless helpers for git's output treatments, which test a line, strip its indentation or
 * cap a list; a stripped line is still a view into the caller's text, so that text must outlive
 * it.
 */
#include "compress/compressors/git/shared.h"

#include <algorithm>
#include <array>
#include <iterator>

#include <fmt/format.h>

#include "compress/output_text.h"
#include "support/text.h"

namespace qor::compress::git {

bool has_error_line(std::string_view output) {
  static constexpr std::array<std::string_view, 7> kFailureStarts = {
      "error:", "fatal:", "CONFLICT ", "Automatic merge failed", "! [rejected]", "! [remote rejected]", "failed to push",
  };
  for (std::string_view line : text::split_lines(output)) {
    line.remove_prefix(text::leading_whitespace(line).size());
    for (std::string_view start : kFailureStarts) {
      if (line.starts_with(start)) return true;
    }
  }
  return false;
}

// With 5 lines, a `max_lines` of 3 and the label "files", the first three lines are followed by
// "... (2 more files)"; a cap of 0 leaves the count alone, with no newline before it.
std::string cap_list(const std::vector<std::string_view>& lines, std::string_view label, std::size_t max_lines) {
  std::string joined;
  const std::size_t kept = std::min(lines.size(), max_lines);
  for (std::size_t i = 0; i < kept; ++i) {
    if (i) joined.push_back('\n');
    joined.append(lines[i]);
  }
  if (lines.size() > max_lines) {
    if (kept) joined.push_back('\n');
    fmt::format_to(std::back_inserter(joined), "... ({} more {})", lines.size() - max_lines, label);
  }
  return output_text::join_trimmed_lines(joined);
}

bool is_diffstat_summary(std::string_view line) {
  line = text::trim_whitespace(line);
  // Git writes "1 file changed" but "2 files changed", and neither text contains the other.
  return line.find("file changed") != std::string_view::npos || line.find("files changed") != std::string_view::npos;
}

std::string_view without_leading_whitespace(std::string_view line) {
  line.remove_prefix(text::leading_whitespace(line).size());
  return line;
}

bool is_hex_digits(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

}  // namespace qor::compress::git
