// Two walks of a whole project. `project_walker` is the walker of the whole-project scans (the
// call-graph store): hidden entries skipped, git's ignore files inside a repository, ".ignore"
// files, the ignore files of the root's parents, ".qorignore" in every directory with the highest
// precedence, and the heavy-directory filter. `list_project_files` is grep's own walk (hidden
// entries included), so the index holds exactly the files a walking grep would read.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "ignore/walk.h"

namespace qor::search_index {

// The configured walker over `root`; nothing is read until it runs.
ignore::Walker project_walker(const std::filesystem::path& root);

// Every regular file that grep's walk of `root` reads (a link to a file does not count), in walk
// order.
std::vector<std::string> list_project_files(const std::filesystem::path& root);

}  // namespace qor::search_index
