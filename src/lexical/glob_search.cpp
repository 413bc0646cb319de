/*
 * Finds the files that match one glob pattern and renders them as text. A search checks the
 * pattern first, then resolves and checks its roots, probes them for any file at all, collects the
 * matches, cuts them to 100 and formats what is left. One root is answered directly by the index
 * or a walk, while the results of several roots are joined, freed of duplicates and sorted again.
 * No search leaves state behind for the next one.
 */
#include "lexical/glob_search.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <unordered_set>

#include "lexical/path_scope.h"
#include "lexical/search_roots.h"
#include "support/paths.h"
#include "support/text.h"

namespace fs = std::filesystem;

namespace qor::lexical {
namespace {

constexpr std::size_t kListed = 100;
// One more than kListed, so a list cut here still shows that more files exist: 101 collected files
// exceed 100 and set the truncated flag.
constexpr std::size_t kOutsideCut = 101;

tl::expected<std::vector<fs::path>, error::QorError> glob_roots(const fs::path& project_root,
                                                                const std::optional<std::string>& path,
                                                                const paths::PathCheck& check) {
  std::vector<fs::path> roots;
  if (!path) {
    roots.push_back(project_root);
  } else {
    auto named = roots_of_path_text(project_root, *path, check);
    if (!named) return tl::unexpected(named.error());
    roots = std::move(*named);
  }
  // Every root is checked before any is searched, so one missing root refuses the whole request
  // and no partial result is returned.
  for (const fs::path& root : roots) {
    if (!path_exists(root)) {
      return tl::unexpected(
          error::Refusal{"path_not_found", fmt::format("glob: search path does not exist: {}", root.string())});
    }
  }
  return roots;
}

// The matches under every root, each file once, newest first.
std::vector<std::string> matches_under(const IndexAccess& index, const fs::path& project_root,
                                       const std::vector<fs::path>& roots, const std::string& pattern) {
  // A single root needs no merging, so it is enough that its first 100 files are in order.
  if (roots.size() == 1) return collect_matches(index, project_root, roots[0], pattern, kListed);
  std::vector<std::string> files;
  std::unordered_set<std::string> taken;
  for (const fs::path& root : roots) {
    for (std::string& f : collect_matches(index, project_root, root, pattern)) {
      // The canonical path is the key, so a file reached through overlapping roots or under two
      // spellings is kept once, in the spelling met first.
      if (taken.insert(paths::canonical_or_same(f).string()).second) files.push_back(std::move(f));
    }
  }
  // Each root's list is ordered only within itself, so the joined list is sorted again before the
  // caller cuts it.
  sort_by_mtime(files);
  return files;
}

}  // namespace

std::vector<std::string> collect_matches(const IndexAccess& index, const fs::path& project_root,
                                         const fs::path& search_root, const std::string& pattern,
                                         std::size_t ordered) {
  SearchRoot root = resolve_search_root(project_root, text::to_utf8_lossy(search_root.string()));
  if (index.ready && root.inside_root) {
    // The index's file table answers; no directory is walked and no file examined.
    auto scope = build_globsets({pattern}, {});
    // An empty list here is indistinguishable from no match; glob_files reports a bad pattern
    // itself before it gets this far.
    if (!scope) return {};
    return index.files(*scope, root.path, ordered);
  }
  GlobScope scope = build_globsets({pattern}, {}).value_or(GlobScope{});
  if (root.inside_root) {
    fs::path scope_root = paths::is_under(root.path, project_root) ? project_root : root.path;
    return walk_project_files(scope_root, root.path, scope, false).files;
  }
  std::vector<std::string> files = walk_project_files(root.path, root.path, scope, false).files;
  // The walk has already finished when this cut is made, so it bounds the list and not the work.
  if (files.size() > kOutsideCut) files.resize(kOutsideCut);
  return files;
}

std::string format_text(const std::vector<std::string>& files, const fs::path& project_root,
                        const std::string& pattern) {
  auto noun = [](std::size_t n) { return n == 1 ? "file" : "files"; };
  std::string header = fmt::format("{} {} matching {}", files.size(), noun(files.size()), pattern);
  if (files.empty()) return header;
  if (files.size() <= 20) {
    std::string out = header + "\n";
    for (const std::string& f : files) out += "\n" + display_path(f, project_root);
    return out;
  }
  // Groups come out in key order, but the names inside a group keep the order of the incoming
  // list.
  std::map<std::string, std::vector<std::string>> groups;  // byte order of the keys
  for (const std::string& f : files) {
    fs::path shown(display_path(f, project_root));
    fs::path parent = shown.parent_path();
    // A file directly in the project is grouped under "./", while "src/lexical/a.cpp" gives the
    // key "src/lexical/" and the name "a.cpp".
    std::string key = (parent.empty() || parent == ".") ? "./" : parent.string() + "/";
    fs::path last = shown.filename();
    std::string name = (last.empty() || last == "." || last == "..") ? shown.string() : last.string();
    groups[key].push_back(std::move(name));
  }
  // Up to 8 directories are all shown, but 9 show only 6, so the closing note stands for at least
  // 3 directories.
  const std::size_t shown_groups = groups.size() <= 8 ? groups.size() : 6;
  std::string out = header + "\n";
  std::size_t index = 0;
  std::size_t hidden_files = 0;
  for (const auto& [key, names] : groups) {
    // The loop runs on past the shown groups only to count their files for the closing note. After
    // this test the index is one-based, which is why the blank line below is added from the second
    // group on.
    if (index++ >= shown_groups) {
      hidden_files += names.size();
      continue;
    }
    std::string listed;
    // With 8 names or more only 5 are written out; the count beside the directory still gives the
    // full number.
    if (names.size() >= 8) {
      for (std::size_t i = 0; i < 5; ++i) listed += (i ? ", " : "") + names[i];
      listed += ", ...";
    } else {
      for (std::size_t i = 0; i < names.size(); ++i) listed += (i ? ", " : "") + names[i];
    }
    if (index > 1) out += "\n";
    out += fmt::format("\n{} ({} {})\n  {}", key, names.size(), noun(names.size()), listed);
  }
  if (groups.size() > shown_groups) {
    out += fmt::format("\n\n... and {} more {} in {} {}", hidden_files, noun(hidden_files), groups.size() - shown_groups,
                       "directories");
  }
  return out;
}

tl::expected<GlobOutcome, error::QorError> glob_files(const IndexAccess& index, const fs::path& project_root,
                                                      const std::string& pattern,
                                                      const std::optional<std::string>& path,
                                                      const paths::PathCheck& check) {
  // Built only to validate the pattern, and done first so that a bad pattern is reported before
  // any path is resolved.
  if (auto scope = build_globsets({pattern}, {}); !scope) {
    return tl::unexpected(error::Refusal{"invalid_request", fmt::format("glob: invalid pattern: {}", scope.error())});
  }
  auto roots = glob_roots(project_root, path, check);
  if (!roots) return tl::unexpected(roots.error());
  static const GlobScope any = build_globsets({"**/*"}, {}).value();
  GlobOutcome out;
  // This ignores the caller's pattern, so an empty result can be told apart from roots that hold
  // no files. Both the walk and the loop over the roots end at the first file found.
  out.holds_files = std::any_of(roots->begin(), roots->end(), [&](const fs::path& root) {
    return walk_project_files(project_root, root, any, true).stopped_at_first;
  });
  out.files = matches_under(index, project_root, *roots, pattern);
  // The total must be taken before the cut. Exactly 100 files are not truncated; 101 give a total
  // of 101 and keep 100. The text is rendered from the cut list, so its header then says 100.
  out.total = out.files.size();
  out.truncated = out.total > kListed;
  if (out.truncated) out.files.resize(kListed);
  out.text = format_text(out.files, project_root, pattern);
  if (out.truncated) {
    out.text += "\n\n(Results are truncated: showing first 100 results. Consider using a more specific path or "
                "pattern.)";
  }
  return out;
}

}  // namespace qor::lexical
