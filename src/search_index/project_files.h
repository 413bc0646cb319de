// The project walk of the lexical search and of every whole-project scan: the shared walker
// (ignore/walk.h) with symbolic links not followed, hidden entries skipped, git's ignore files
// inside a repository, ".ignore" files, the ignore files of the root's parents, ".qorignore" in
// every directory with the highest precedence, and the heavy-directory filter.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "ignore/walk.h"

namespace qor::search_index {

// The configured walker over `root`; nothing is read until it runs.
ignore::Walker project_walker(const std::filesystem::path& root);

// Every regular file of the walk (a link to a file does not count), in walk order.
std::vector<std::string> list_project_files(const std::filesystem::path& root);

}  // namespace qor::search_index
