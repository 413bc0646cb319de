/*
 * Runs a text search over one or more resolved roots and renders the result for reading. A single
 * root's result is returned as it comes, while several are folded into a merger that drops matches
 * already listed, corrects the totals, sorts everything again and cuts it to the limit. The
 * rendering then groups the matches by file in the order they arrive.
 */
#include "lexical/grep_search.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include "lexical/file_search.h"
#include "lexical/path_scope.h"
#include "support/paths.h"

namespace fs = std::filesystem;

namespace qor::lexical {
namespace {

// Merges each root's result into one, dropping a match another root already listed.
class RootMerge {
 public:
  RootMerge() { merged_.index_status = IndexStatus::Ready; }

  // Folds in one root's result. Duplicates are recognised by canonical file, line and column, so
  // two spellings of one path count as the same file. The raw totals are added in full here and
  // corrected in finish. If two roots both list the same 3 matches of one file, the sums are 6
  // matches in 2 files, with 3 matches and 1 file to take off.
  void add(GrepResult one) {
    std::set<std::string> files_here;       // canonical files listed by this root
    std::set<std::string> files_kept_here;  // ... of which at least one match survived
    for (GrepMatch& m : one.matches) {
      // Canonical forms are cached across roots under the listed spelling, so a file with many
      // matches is resolved once.
      auto [it, fresh] = canonical_of_.try_emplace(m.file);
      if (fresh) it->second = paths::canonical_or_same(m.file).string();
      files_here.insert(it->second);
      if (!seen_.emplace(it->second, m.line, m.column).second) {
        ++dropped_;
        continue;
      }
      files_kept_here.insert(it->second);
      merged_.matches.push_back(std::move(m));
    }
    // A file whose every listed match another root already reported is counted once.
    for (const std::string& f : files_here) {
      if (!files_kept_here.count(f) && files_with_listed_.count(f)) ++files_dropped_;
    }
    files_with_listed_.insert(files_kept_here.begin(), files_kept_here.end());
    merged_.total_matches += one.total_matches;
    merged_.files_searched += one.files_searched;
    merged_.files_with_matches += one.files_with_matches;
    any_truncated_ = any_truncated_ || one.truncated;
    merged_.full_scan = merged_.full_scan || one.full_scan;
    merged_.stopped_early = merged_.stopped_early || one.stopped_early;
    merged_.saw_files = merged_.saw_files || one.saw_files;
    // The greater enum value wins, so the declared order of the statuses decides which one a mixed
    // result reports.
    merged_.index_status = std::max(merged_.index_status, one.index_status);
  }

  // Totals count each (file, line, column) once, after the duplicates are dropped.
  GrepResult finish(const fs::path& project_root, std::uint64_t max_results) {
    // The counts are unsigned, so the subtraction is capped to keep it from wrapping below zero.
    merged_.total_matches -= std::min(dropped_, merged_.total_matches);
    merged_.files_with_matches -= std::min(files_dropped_, merged_.files_with_matches);
    // Sorting must come before the cut, because the matches still stand root by root and the cut
    // would otherwise favour the first root.
    sort_matches_by_mtime(merged_.matches, project_root);
    if (merged_.matches.size() > max_results) merged_.matches.resize(max_results);
    merged_.truncated = merged_.total_matches > max_results || any_truncated_;
    // The merged result is moved out, so this is called once, after the last add.
    return std::move(merged_);
  }

 private:
  GrepResult merged_;
  std::set<std::tuple<std::string, std::uint32_t, std::uint32_t>> seen_;
  std::map<std::string, std::string> canonical_of_;  // file as listed → its canonical form
  std::set<std::string> files_with_listed_;          // canonical files that kept a listed match
  std::uint64_t dropped_ = 0;
  std::uint64_t files_dropped_ = 0;
  bool any_truncated_ = false;
};

// Counts characters by skipping UTF-8 continuation bytes and cuts at the start of the 201st, so no
// character is split. A line of 200 two-byte characters stays whole at 400 bytes.
std::string cut_line(const std::string& line) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if ((static_cast<unsigned char>(line[i]) & 0xC0) == 0x80) continue;
    if (chars == 200) return line.substr(0, i) + "…";
    ++chars;
  }
  return line;
}

}  // namespace

GrepResult execute_search(const IndexAccess& index, const fs::path& project_root, const CompiledPattern& pattern,
                          const ResolvedPaths& paths, const GrepOptions& options) {
  if (paths.roots.size() == 1) {
    return search_one_root(index, pattern, paths.roots[0], options, options.max_results);
  }
  RootMerge merge;
  for (const GrepRoot& root : paths.roots) {
    // Each root has its own limit here; the overall one is applied to the merged list.
    merge.add(search_one_root(index, pattern, root, options, paths.per_root_max_results));
  }
  return merge.finish(project_root, options.max_results);
}

std::string format_text_output(const GrepResult& result, const fs::path& project_root) {
  std::string header = fmt::format("Found {} match across {} file", result.total_matches, result.files_with_matches);
  if (result.index_status != IndexStatus::Ready) {
    header += fmt::format(" [index: {}]", index_status_word(result.index_status));
  }
  if (result.matches.empty()) return header;
  // The map iterates by file name, so this list keeps the order in which files first appear.
  std::vector<std::string> order;
  std::map<std::string, std::vector<const GrepMatch*>> groups;
  for (const GrepMatch& m : result.matches) {
    auto [it, fresh] = groups.try_emplace(m.file);
    if (fresh) order.push_back(m.file);
    it->second.push_back(&m);
  }
  std::string out = header;
  for (const std::string& file : order) {
    const auto& ms = groups.at(file);
    out += "\n\n";
    out += display_path(file, project_root);
    // Ten matches are all shown, but 11 show 5 and a note of 6 more. The note counts listed
    // matches only, while the header carries the search's totals.
    const std::size_t shown = ms.size() <= 10 ? ms.size() : 5;
    for (std::size_t i = 0; i < shown; ++i) {
      out += fmt::format("\n{}: {}", ms[i]->line, cut_line(ms[i]->line_text));
    }
    if (ms.size() >= 11) out += fmt::format("\n... and {} more matches", ms.size() - 5);
  }
  return out;
}

}  // namespace qor::lexical
