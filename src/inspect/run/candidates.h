// The files an inspection run may look at: every regular file of a parseable language that the
// project walk reaches (ignore files and heavy directories applied, links not followed), narrowed
// to a request's scope and sorted by path component by component. Every run starts from this list,
// and the Tier-2 cache covers exactly the candidates of the whole project.
//
// What it does not do: open files (the language is told by the name alone), canonicalise the root,
// limit the number of files, or report unreadable directories (they only give fewer files).
//
// Pure functions of the file system; any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qor::inspect::manager {

// The scope of one inspection request.
struct InspectScope {
  std::filesystem::path root;                // the project root the scope was made for
  std::vector<std::filesystem::path> paths;  // absolute, lexically normalised; empty: the whole project
  std::string label;                         // "project" for the whole project

  // The whole-project scope the Tier-2 runs use.
  static InspectScope whole_project(const std::filesystem::path& root) { return {root, {}, "project"}; }
};

// True when `path`, lexically normalised, starts with one of the scope's paths component by
// component (/p/src/a.ts with /p/src, not with /p/sr). An empty scope holds nothing here: callers
// test `paths.empty()` first.
bool starts_with_scope_path(const std::vector<std::filesystem::path>& scope_paths, const std::filesystem::path& path);

// Component-by-component path order on path text: /p/a/b.ts < /p/a-b.ts < /p/a.ts.
bool path_text_less(std::string_view a, std::string_view b);

// The candidate files of the project at `root` (walked as given), limited to `scope.paths` unless
// empty, each listed once as the walk spelt it, in path_text_less order. Never fails.
std::vector<std::filesystem::path> candidate_files(const std::filesystem::path& root, const InspectScope& scope);

}  // namespace qor::inspect::manager
