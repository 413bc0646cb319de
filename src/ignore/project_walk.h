// The project walk: which files of a project every whole-project scan looks at (the call-graph
// store's builds, configure's source-file count and warnings probe, the in-memory call graph,
// inspections, the corpus refresh after an ignore-rule change, semantic_search's literal scan),
// and the search walk, the same walk with hidden entries included, which grep's walking road, the
// trigram index and the semantic index read, so an index holds exactly the files a walking grep
// would read.
//
// Both are the one walker (ignore/walk.h) configured alike: symbolic links not followed, git's
// ignore files inside a git repository (".gitignore", "info/exclude", the global excludes file),
// ".ignore" files, the ignore files of the root's parents, ".qorignore" in every directory with
// the highest precedence, and the heavy-directory filter.
//
// Plain functions over a root; nothing is read until a walker runs. Any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "ignore/walk.h"

namespace qor::ignore {

// False (neither reported nor entered) for a directory named in dir_names::kHeavy; true for every
// other entry, files of those names included.
bool skip_heavy_dir(const Entry& entry);

// The project walk's options: hidden entries skipped. Callers that add an override start here.
WalkOptions project_walk_options();
// The walker of the project walk over `root`.
Walker project_walker(const std::filesystem::path& root);

// The search walk's options: the project walk with hidden entries included.
WalkOptions search_walk_options();

// Every regular file that the search walk of `root` reads (a link to a file does not count), in
// walk order.
std::vector<std::string> list_project_files(const std::filesystem::path& root);

// Whether a walked file counts as a source file; in the program this is "the parser detects a
// language for the path" (parser::detect_lang_from_path).
using SourceFilter = std::function<bool(std::string_view path)>;

// Runs the walker to the end and returns, in walk order, the regular files (a link to a file does
// not count) that `is_source` accepts. Walk errors are skipped. Plain strings rather than
// std::filesystem::path: a path object splits itself into components on construction, which costs
// a third of a whole walk on a large project. With a `limit`, the walk stops as soon as that many
// files are kept, so that one walk both lists a project and tells when it has too many files.
std::vector<std::string> collect_walk_files(const Walker& walker, const SourceFilter& is_source,
                                            std::size_t limit = static_cast<std::size_t>(-1));

// Counts the walked entries whose path `is_source` accepts, stopping as soon as the count reaches
// `limit` (0 for a limit of 0, without walking).
std::size_t count_source_files(const Walker& walker, std::size_t limit, const SourceFilter& is_source);

// Counts the files `collect_walk_files` would keep, stopping as soon as the count reaches `limit`
// (0 for a limit of 0, without walking).
std::size_t count_walk_files(const Walker& walker, std::size_t limit, const SourceFilter& is_source);

}  // namespace qor::ignore
