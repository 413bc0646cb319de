#include "compress/compressors/git/diff.h"

#include <iterator>
#include <vector>

#include <fmt/format.h>

#include "compress/output_text.h"
#include "support/text.h"

namespace qor::compress::git {
namespace {

constexpr std::size_t kSmallDiffBytes = 5120;
constexpr std::size_t kSmallDiffHunks = 2;
constexpr std::size_t kHunkLinesKept = 31;
constexpr std::size_t kManyHunks = 21;
constexpr std::size_t kFilesWhenManyHunks = 5;
constexpr std::size_t kMaxBytes = 16384;
constexpr std::size_t kHeadBytes = 7168;
constexpr std::size_t kTailBytes = 7168;

// The bytes [begin, end) of the output that make one section, whole lines with their line feeds;
// `file` is false only for what git show prints before the first file diff.
struct Section {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool file = false;
};

bool starts_hunk(std::string_view line) { return line.starts_with("@@"); }

// Appends the line without its trailing white space, then a line feed.
void emit(std::string& out, std::string_view line) {
  out.append(text::trim_trailing_whitespace(line));
  out.push_back('\n');
}

void emit_section(std::string& out, std::string_view section) {
  const std::vector<std::string_view> lines = text::split_lines(section);
  std::size_t i = 0;
  while (i < lines.size()) {
    if (!starts_hunk(lines[i])) {
      emit(out, lines[i++]);
      continue;
    }
    std::size_t hunk_end = i + 1;
    while (hunk_end < lines.size() && !starts_hunk(lines[hunk_end])) ++hunk_end;
    const std::size_t shown_end = hunk_end - i > kHunkLinesKept ? i + kHunkLinesKept : hunk_end;
    for (std::size_t k = i; k < shown_end; ++k) emit(out, lines[k]);
    if (shown_end < hunk_end) {
      std::size_t added = 0, removed = 0;
      for (std::size_t k = shown_end; k < hunk_end; ++k) {
        added += lines[k].starts_with('+');
        removed += lines[k].starts_with('-');
      }
      fmt::format_to(std::back_inserter(out), "... +{} -{} in {} more lines\n", added, removed, hunk_end - shown_end);
    }
    i = hunk_end;
  }
}

}  // namespace

std::string compress_diff(std::string_view output, bool show) {
  // Splitting into sections and counting hunks share one walk over the line feeds; a section's
  // lines are listed only when it is emitted, so the files past the limit cost nothing more.
  std::vector<Section> sections;
  Section current;
  bool has_lines = false;
  std::size_t hunks = 0;
  text::for_each_line(output, [&](std::string_view line) {
    const auto pos = static_cast<std::size_t>(line.data() - output.data());
    if (line.starts_with("diff --git ")) {
      if (has_lines) {
        current.end = pos;
        sections.push_back(current);
      }
      current = Section{pos, pos, true};
    } else if (!show) {
      current.file = true;
    }
    has_lines = true;
    hunks += starts_hunk(line);
  });
  if (has_lines) {
    current.end = output.size();
    sections.push_back(current);
  }

  if (output.size() <= kSmallDiffBytes && hunks <= kSmallDiffHunks) return output_text::join_trimmed_lines(output);

  const std::size_t file_limit = hunks < kManyHunks ? sections.size() : kFilesWhenManyHunks;
  std::size_t files = 0, emitted = 0;
  std::string out;
  for (const Section& s : sections) {
    if (s.file) {
      ++files;
      if (emitted == file_limit) continue;
      ++emitted;
    }
    emit_section(out, output.substr(s.begin, s.end - s.begin));
  }
  if (files > emitted) fmt::format_to(std::back_inserter(out), "... and {} more files changed\n", files - emitted);
  // Every emitted line ended in a line feed: drop that last one, and then, as output_text::join_lines
  // would of the joined lines, the one a final empty line leaves.
  if (!out.empty()) out.pop_back();
  if (!out.empty() && out.back() == '\n') out.pop_back();
  if (out.size() <= kMaxBytes) return out;
  return output_text::truncate_middle(out, kMaxBytes, kHeadBytes, kTailBytes);
}

}  // namespace qor::compress::git
