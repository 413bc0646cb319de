/*
 * Shortens what git's local sub-commands print. Status, log, add and blame gather lines as views
 * into the output and copy them only when they are joined, so the output and the strings holding
 * added count lines must live until then. Add and commit test for silence first and for error
 * lines second, before they pick out lines, so that a failure is passed on with its text and not
 * reduced to a summary.
 */
#include "compress/compressors/git/local.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <iterator>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "compress/compressors/git/shared.h"
#include "compress/output_text.h"
#include "support/text.h"

namespace qor::compress::git {
namespace {

// The colon is optional, but the rest must match exactly from the first column: an indented line
// or one with words after the colon is no header.
bool is_status_section_header(std::string_view line) {
  while (line.ends_with(':')) line.remove_suffix(1);
  return line == "Changes to be committed" || line == "Changes not staged for commit" || line == "Untracked files" ||
         line == "Unmerged paths";
}

// A section's entries come out when it ends, after its hints: the first ten, then a count.
class StatusSections {
 public:
  std::vector<std::string_view> out;

  void hold(std::string_view entry) { held_.push_back(entry); }
  // With 13 entries held, ten are moved to `out`, followed by "... and 3 more". Clearing the list
  // makes a flush with nothing held add nothing, so callers may flush at every boundary without
  // checking.
  void flush() {
    constexpr std::size_t kShown = 10;
    const std::size_t n = held_.size();
    for (std::size_t i = 0; i < std::min(n, kShown); ++i) out.push_back(held_[i]);
    if (n > kShown) out.push_back(counts_.emplace_back(fmt::format("... and {} more", n - kShown)));
    held_.clear();
  }

 private:
  std::vector<std::string_view> held_;
  // The count lines `out` points to; a deque does not move them as it grows.
  std::deque<std::string> counts_;
};

// "commit <hash>" of the full format, or "<hash> <subject>" of the one-line format.
bool is_log_commit_start(std::string_view line) {
  if (line.size() >= 7 && line.starts_with("commit ")) return true;
  const std::size_t space = line.find(' ');
  if (space == std::string_view::npos) return false;
  // The first blank's position is the first word's length, so "a1b2c3d Fix typo" gives 7 and
  // passes. A message line of the full format is indented, which puts its first blank at 0, and it
  // is not taken for a commit.
  return space >= 7 && space <= 40 && is_hex_digits(line.substr(0, space));
}

}  // namespace

std::string compress_status(std::string_view output) {
  // A status of a few kilobytes reads at once: a cut would save little and cost a second read.
  constexpr std::size_t kShortStatus = 4096;
  if (output.size() <= kShortStatus) return output_text::join_trimmed_lines(output);
  const std::vector<std::string_view> lines = text::split_lines(output);
  StatusSections s;
  s.out.reserve(lines.size());
  bool in_section = false;
  for (std::string_view line : lines) {
    if (is_status_section_header(line)) {
      s.flush();
      s.out.push_back(line);
      in_section = true;
      continue;
    }
    if (!in_section) {
      s.flush();
      s.out.push_back(line);
      continue;
    }
    const std::string_view t = without_leading_whitespace(line);
    // Hints go straight to `out` while entries wait in the held list, which is what puts a
    // section's hints ahead of its entries. This test must come before the one for entries, or
    // hints would count towards the ten.
    if (!t.empty() && (t.starts_with("(") || t.starts_with("use "))) {
      s.out.push_back(line);
    } else if (t.empty() || t.starts_with("no changes")) {
      // A blank line or a "no changes" line closes the section. Flushing before the push keeps the
      // entries above that line.
      s.flush();
      s.out.push_back(line);
      in_section = false;
    } else {
      s.hold(line);
    }
  }
  // The output may end inside a section; without this flush its held entries would be lost.
  s.flush();
  return output_text::join_trimmed_lines(output_text::join_line_views(s.out));
}

std::string compress_log(std::string_view output) {
  constexpr std::uint64_t kShownCommits = 20;
  const std::vector<std::string_view> lines = text::split_lines(output);
  std::vector<std::string_view> kept;
  kept.reserve(lines.size());
  std::unordered_set<std::string_view> authors;
  std::uint64_t commits = 0, hidden = 0;
  for (std::string_view line : lines) {
    if (is_log_commit_start(line)) {
      // Of 23 commits, the last three raise `hidden` to 3, and the branch below drops the lines
      // that belong to them. Lines ahead of the first recognised commit are kept, so a format with
      // no recognisable commit line is not cut.
      if (++commits > kShownCommits) {
        ++hidden;
        continue;
      }
    } else if (commits > kShownCommits) {
      continue;
    }
    if (line.starts_with("Author: ") && !authors.insert(line).second) continue;
    kept.push_back(line);
  }
  // `kept` stores only a view of this text, so the string is declared outside the condition and
  // lives until the join.
  const std::string more = hidden ? fmt::format("... {} more commits", hidden) : std::string();
  if (hidden) kept.push_back(more);
  return output_text::join_trimmed_lines(output_text::join_line_views(kept));
}

std::string compress_add(std::string_view output) {
  if (text::trim_whitespace(output).empty()) return "git: ok";
  if (has_error_line(output)) return output_text::join_trimmed_lines(output);
  constexpr std::size_t kShownFiles = 5;
  std::vector<std::string_view> shown;
  std::size_t files = 0;
  for (std::string_view line : text::split_lines(output)) {
    if (text::trim_whitespace(line).empty()) continue;
    // Every line that is not blank counts as a file, but only five are stored: eight such lines
    // give five and "... (3 more files added)".
    if (++files <= kShownFiles) shown.push_back(text::trim_trailing_whitespace(line));
  }
  const std::string more = files > kShownFiles ? fmt::format("... ({} more files added)", files - kShownFiles) : "";
  if (!more.empty()) shown.push_back(more);
  return cap_list(shown, "files added", 50);
}

bool is_commit_header(std::string_view line) {
  line = without_leading_whitespace(line);
  if (!line.starts_with('[')) return false;
  const std::size_t close = line.find("] ");
  if (close == std::string_view::npos) return false;
  const std::string_view inside = line.substr(1, close - 1);
  // The last blank inside the brackets separates the hash, since words may follow the branch name:
  // "[main (root-commit) a1b2c3d] Start" splits into "main (root-commit)" and "a1b2c3d".
  const std::size_t last_blank = inside.rfind(' ');
  if (last_blank == std::string_view::npos) return false;
  const std::string_view hash = inside.substr(last_blank + 1);
  const std::string_view branch = inside.substr(0, last_blank);
  return hash.size() >= 7 && hash.size() <= 40 && is_hex_digits(hash) && !text::trim_whitespace(branch).empty();
}

std::string compress_commit(std::string_view output) {
  if (text::trim_whitespace(output).empty()) return default_treatment(output);
  if (has_error_line(output)) return output_text::join_trimmed_lines(output);
  const std::vector<std::string_view> lines = text::split_lines(output);
  for (std::string_view line : lines) {
    if (line.find("nothing to commit") != std::string_view::npos) return std::string(text::trim_trailing_whitespace(line));
  }
  // Only git's own header counts: a hook that refused the commit prints bracketed lines of its own,
  // and showing one of those alone would hide the refusal.
  std::string_view header, summary;
  bool have_header = false, have_summary = false;
  for (std::string_view line : lines) {
    // The first match of each kind wins, and the two are looked for independently. A summary
    // without a header is not enough: the output then goes to the default treatment.
    if (!have_header && is_commit_header(line)) {
      header = line;
      have_header = true;
    }
    if (!have_summary && is_diffstat_summary(line)) {
      summary = line;
      have_summary = true;
    }
  }
  if (!have_header) return default_treatment(output);
  header = text::trim_trailing_whitespace(header);
  if (!have_summary) return std::string(header);
  std::string joined(header);
  joined.push_back('\n');
  joined.append(text::trim_whitespace(summary));
  return output_text::join_trimmed_lines(joined);
}

std::string compress_branch(std::string_view output) {
  return output_text::join_trimmed_lines(output_text::collapse_repeated_lines(output));
}

std::string compress_blame(std::string_view output) {
  constexpr std::size_t kShownLines = 50;
  std::vector<std::string_view> lines = text::split_lines(output);
  if (lines.size() <= kShownLines) return output_text::join_trimmed_lines(output);
  // Counted before the resize, after which the difference would be zero. For 62 lines it is 12;
  // exactly 50 lines have already returned uncut.
  const std::size_t more = lines.size() - kShownLines;
  lines.resize(kShownLines);
  std::string out = output_text::join_line_views(lines);
  fmt::format_to(std::back_inserter(out), "\n... {} more blame lines", more);
  return out;
}

}  // namespace qor::compress::git
