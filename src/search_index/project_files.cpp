#include "search_index/project_files.h"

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
  project_walker(root).run([&](const ignore::Entry& e) {
    if (e.type == ignore::FileType::File) files.emplace_back(e.path);
    return true;
  });
  return files;
}

}  // namespace qor::search_index
