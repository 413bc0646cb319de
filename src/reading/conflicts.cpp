/*
 * Builds a text report of a repository's merge conflicts from what git prints and what the files
 * on disk hold. find_conflicts settles the directory to examine, asks git for the top level,
 * gathers candidate paths there and appends one section per path to a body. The totals grow while
 * the sections are made, so the header line is formatted last and put in front. An error from git
 * or a path check ends the request; a file that can't be read or has no closed region gets a
 * one-line section and stays out of the totals.
 */
#include "reading/conflicts.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iterator>
#include <unordered_set>

#include "support/fs_atomic.h"
#include "support/git.h"
#include "support/process.h"
#include "support/text.h"

namespace qor::reading {
namespace {

namespace fs = std::filesystem;

// Serves both as the piece of git's error text to look for and as the exact message find_conflicts
// compares with, so git_failure must hand it on unchanged.
constexpr std::string_view kNotARepo = "not a git repository";
constexpr auto kGitTimeout = std::chrono::seconds(60);

// Runs git in `dir`; the output, or the error text of the run.
tl::expected<process::Output, std::string> ask_git(const fs::path& dir, const std::vector<std::string>& args) {
  auto out = git::run(dir, args, kGitTimeout);
  if (!out) return tl::unexpected(fmt::format("failed to run git: {}", std::strerror(out.error().code)));
  if (out->timed_out) return tl::unexpected(fmt::format("failed to run git: timed out after {}s", kGitTimeout.count()));
  // A run that ended with a nonzero exit code is still a value here; callers test success()
  // themselves.
  return *out;
}

std::string git_failure(std::string_view what, const process::Output& out) {
  std::string err = text::to_utf8_lossy(out.err);
  if (err.find(kNotARepo) != std::string::npos) return std::string(kNotARepo);
  return fmt::format("git {} failed: {}", what, text::trim_whitespace(err));
}

tl::expected<std::string, std::string> toplevel_of(const fs::path& examined) {
  auto rev = ask_git(examined, {"rev-parse", "--show-toplevel"});
  if (!rev) return tl::unexpected(rev.error());
  if (!rev->success()) return tl::unexpected(git_failure("rev-parse", *rev));
  // git ends the path with a newline, which would otherwise become part of every path joined to
  // it.
  std::string top(text::trim_whitespace(text::to_utf8_lossy(rev->out)));
  if (top.empty()) return tl::unexpected(std::string("git rev-parse returned an empty toplevel"));
  return top;
}

// Joins two sources: the index's unmerged entries, and tracked files with marker lines. The second
// finds files already marked resolved with `git add` while markers remain. Both runs start in
// `top`, so the paths are relative to it.
tl::expected<std::vector<std::string>, std::string> conflicted_paths(const fs::path& top) {
  std::vector<std::string> paths;
  std::unordered_set<std::string> seen;
  auto add = [&](std::string_view p) {
    // An unmerged file has up to three index stages, each on its own line, and grep may name it
    // again; only the first mention is kept.
    if (seen.emplace(p).second) paths.emplace_back(p);
  };
  auto ls = ask_git(top, {"ls-files", "--unmerged"});
  if (!ls) return tl::unexpected(ls.error());
  if (!ls->success()) return tl::unexpected(git_failure("ls-files", *ls));
  const std::string ls_out = text::to_utf8_lossy(ls->out);
  for (std::string_view line : text::split_lines(ls_out)) {
    // A line reads "mode object stage", a tab, then the path.
    if (auto tab = line.find('\t'); tab != std::string_view::npos) add(line.substr(tab + 1));
  }
  auto grep = ask_git(top, {"grep", "-lE", "^(<<<<<<< |>>>>>>> )"});
  if (!grep) return tl::unexpected(grep.error());
  // git grep exits with 1 when nothing matches, which is no failure; text on stderr tells a real
  // error apart.
  const bool no_matches = grep->exit_code == 1 && text::trim_whitespace(grep->err).empty();
  if (!grep->success() && !no_matches) {
    return tl::unexpected(fmt::format("git grep failed: {}", text::trim_whitespace(text::to_utf8_lossy(grep->err))));
  }
  const std::string grep_out = text::to_utf8_lossy(grep->out);
  for (std::string_view line : text::split_lines(grep_out)) {
    if (!line.empty()) add(line);
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

// Prints each region with its context and no line twice. With a context of 3 in a 40-line file,
// regions 10-14 and 16-20 print as 7-17 and then 18-23, a blank line between them.
void append_hunks(const std::vector<std::string_view>& lines, const std::vector<ConflictRegion>& regions,
                  std::uint64_t context, std::string& out) {
  const std::uint64_t n = lines.size();
  std::uint64_t last_shown = 0;
  for (std::size_t r = 0; r < regions.size(); ++r) {
    if (r > 0) out += '\n';
    const std::uint64_t start = regions[r].start_line, end = regions[r].end_line;
    const std::uint64_t first = start > context ? std::max(start - context, last_shown + 1) : last_shown + 1;
    const std::uint64_t last = std::min(end + context, n);
    // Happens when the earlier hunk's context already reached the end of the file.
    if (first > last) continue;
    for (std::uint64_t i = first; i <= last; ++i) fmt::format_to(std::back_inserter(out), "{:>4}: {}\n", i, lines[i - 1]);
    last_shown = last;
  }
}

// One conflicted file's section of the report; its regions are counted into `report`.
void append_file(const std::string& rel, const fs::path& file, std::uint64_t context, ConflictReport& report,
                 std::string& body) {
  auto read = fs_atomic::read_file(file);
  if (!read) {
    fmt::format_to(std::back_inserter(body), "── {} [error: {}] ──\n\n", rel, read.error().message());
    return;
  }
  const std::string& bytes = *read;
  if (!text::is_valid_utf8(bytes)) {
    fmt::format_to(std::back_inserter(body), "── {} [error: stream did not contain valid UTF-8] ──\n\n", rel);
    return;
  }
  const auto lines = text::split_lines(bytes);
  const auto regions = find_regions(lines);
  // A modify/delete conflict, for one, leaves a file unmerged without writing markers into it.
  if (regions.empty()) {
    fmt::format_to(std::back_inserter(body), "── {} [unmerged — no conflict markers found] ──\n\n", rel);
    return;
  }
  ++report.file_count;
  report.conflict_count += regions.size();
  fmt::format_to(std::back_inserter(body), "── {} [{} {}] ──\n", rel, regions.size(),
                 regions.size() == 1 ? "conflict" : "conflicts");
  append_hunks(lines, regions, context, body);
  body += '\n';
}

}  // namespace

std::vector<ConflictRegion> find_regions(const std::vector<std::string_view>& lines) {
  std::vector<ConflictRegion> regions;
  std::uint32_t open = 0;  // the line of the open region's start; 0: none open
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view l = lines[i];
    if (l.size() < 7) continue;
    if (l.substr(0, 7) == "<<<<<<<") {
      open = static_cast<std::uint32_t>(i + 1);
    } else if (l.substr(0, 7) == ">>>>>>>" && open != 0) {
      regions.push_back({open, static_cast<std::uint32_t>(i + 1)});
      open = 0;
    }
  }
  return regions;
}

tl::expected<ConflictReport, error::QorError> find_conflicts(const ConflictsRequest& request) {
  fs::path examined = request.base;
  if (request.path) {
    const std::string& path = *request.path;
    auto checked = request.check(path.starts_with('/') ? path : (request.base / path).string());
    if (!checked) return tl::unexpected(checked.error());
    examined = *checked;
  }
  auto fail = [&](const std::string& message) -> error::QorError {
    // Only a path the request named gets its own refusal; for the default base the same message
    // goes out as "git_error".
    if (request.path && message == kNotARepo) {
      return error::Refusal{"not_a_git_repository",
                            fmt::format("path is not inside a git repository: {}", examined.string())};
    }
    return error::Refusal{"git_error", message};
  };
  auto top = toplevel_of(examined);
  if (!top) return tl::unexpected(fail(top.error()));
  auto paths = conflicted_paths(*top);
  if (!paths) return tl::unexpected(fail(paths.error()));

  ConflictReport report;
  report.checked_root = *top;
  if (paths->empty()) {
    report.text = fmt::format("No merge conflicts found.\nChecked repo root: {}", *top);
    return report;
  }
  std::string body;
  for (const std::string& rel : *paths) {
    // The top level may lie above the examined directory, so that directory's check doesn't cover
    // these files. One refusal drops the whole report.
    auto file = request.check((fs::path(*top) / rel).string());
    if (!file) return tl::unexpected(file.error());
    append_file(rel, *file, request.context_lines, report, body);
  }
  report.text = fmt::format("{} {}, {} {}\nChecked repo root: {}\n\n", report.file_count,
                            report.file_count == 1 ? "file" : "files", report.conflict_count,
                            report.conflict_count == 1 ? "conflict" : "conflicts", *top) +
                body;
  return report;
}

}  // namespace qor::reading
