// The files a symbol move may have to rewrite: the callers the in-memory call graph knows
// (through its reverse index, built on first use) and every TypeScript, TSX and JavaScript file
// of the project, since an import that nothing calls yet must follow the symbol too.
//
// Runs on the call graph's thread (the main thread, which lends the graph for one request); the
// project walk reads the file system only.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "callgraph/call_graph.h"
#include "ignore/walk.h"
#include "support/error.h"

namespace qor::move_symbol {

// One file calling the symbol, named relative to the project root ("/"-separated), with its calls.
struct CallerGroup {
  std::string file;
  std::vector<callgraph::Consumer> callers;
};

// Every file to look at for imports of `symbol` of `source` (both files of the move left out),
// sorted by sort_paths, each once. The source's data is extracted first; its failure, or a
// project of more than `file_limit` files for the reverse index (project_too_large), is the error.
// Other failures of the caller search leave the callers out and keep the walk's files.
tl::expected<std::vector<std::filesystem::path>, error::QorError> consumer_files(
    callgraph::CallGraph& graph, const std::filesystem::path& source, const std::filesystem::path& destination,
    std::string_view symbol, std::size_t file_limit);

// The direct callers of `symbol` of `source` through the graph's reverse index (built first when
// missing, refused with project_too_large beyond `file_limit` files), grouped by file, by file.
tl::expected<std::vector<CallerGroup>, error::QorError> find_consumers(callgraph::CallGraph& graph,
                                                                       const std::filesystem::path& source,
                                                                       std::string_view symbol,
                                                                       std::size_t file_limit);

// The walk's directory filter: false for the dependency, build and virtual-environment directories
// and git's own, so they are never entered.
bool walk_dir_filter(const ignore::Entry& entry);

// The groups' files joined to `root` (an absolute one kept), in order, leaving out the two files
// of the move.
std::vector<std::filesystem::path> consumer_paths(const std::vector<CallerGroup>& groups,
                                                  const std::filesystem::path& root,
                                                  const std::filesystem::path& source,
                                                  const std::filesystem::path& destination);

// Appends every TypeScript, TSX and JavaScript file under `root` (ignore rules honoured, hidden
// files walked, links not followed), canonical, other than the two files of the move.
void walk_project_sources(const std::filesystem::path& root, std::vector<std::filesystem::path>& out,
                          const std::filesystem::path& source, const std::filesystem::path& destination);

// Component by component, each as bytes; a path sorts before the paths it leads. Stable.
void sort_paths(std::vector<std::filesystem::path>& paths);

}  // namespace qor::move_symbol
