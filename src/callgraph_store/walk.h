// The project walk: which files of a project every whole-project scan looks at (the call-graph
// store's builds, configure's source-file count and warnings probe, the in-memory call graph,
// inspections, the corpus refresh after an ignore-rule change).
//
// The walk is the shared walker (ignore/walk.h) as search_index::project_walker configures it
// for every whole-project scan, the lexical search's too: symbolic links not followed, hidden
// entries skipped, ".gitignore" files, "info/exclude" and the global git excludes file inside a
// git repository, ".ignore" files, the ignore files of the root's parents, ".qorignore" in every
// directory with the highest precedence, and the heavy-directory filter.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "ignore/walk.h"

namespace qor::callgraph_store {

// Whether a walked file counts as a source file; in the program this is "the parser detects a
// language for the path" (parser::detect_lang_from_path).
using SourceFilter = std::function<bool(std::string_view path)>;

// search_index::project_walker under the call graph's name; nothing is read until it runs.
ignore::Walker project_walk_builder(const std::filesystem::path& root);

// Runs the walker to the end and returns, in walk order, the regular files (a link to a file does
// not count) that `is_source` accepts. Walk errors are skipped. Plain strings rather than
// std::filesystem::path: a path object splits itself into components on construction, which costs
// a third of a whole walk on a large project.
std::vector<std::string> collect_walk_files(const ignore::Walker& walker, const SourceFilter& is_source);

// Counts the walked entries whose path `is_source` accepts, stopping as soon as the count reaches
// `limit` (0 for a limit of 0, without walking).
std::size_t count_source_files(const ignore::Walker& walker, std::size_t limit, const SourceFilter& is_source);

// Counts the files `collect_walk_files` would keep, stopping as soon as the count reaches `limit`
// (0 for a limit of 0, without walking).
std::size_t count_walk_files(const ignore::Walker& walker, std::size_t limit, const SourceFilter& is_source);

}  // namespace qor::callgraph_store
