/*
 * Sets up one configured walker and collects the paths of another walk into a list.
 */
#include "search_index/project_files.h"

#include "lexical/path_scope.h"
#include "search_index/skip_heavy_dir.h"

namespace qor::search_index {

ignore::Walker project_walker(const std::filesystem::path& root) {
  ignore::WalkOptions options;
  options.skip_hidden = true;
  options.parents = true;
  options.rules.custom_names = {".qorignore"};
  options.filter = skip_heavy_dir;
  return ignore::Walker(root, std::move(options));
}

std::vector<std::string> list_project_files(const std::filesystem::path& root) {
  std::vector<std::string> files;
  // The default scope carries no globs from a caller, so the list does not depend on any one
  // search.
  lexical::for_each_project_file(root, root, lexical::GlobScope{}, [&](const std::string& file) {
    files.push_back(file);
    return true;
  });
  return files;
}

}  // namespace qor::search_index
