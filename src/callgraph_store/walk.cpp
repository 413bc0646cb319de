/*
 * Narrows a project walk to its source files, either listing them or counting them up to a limit;
 * the callback's return value tells the walker whether to go on.
 */
#include "callgraph_store/walk.h"

#include "search_index/project_files.h"

namespace qor::callgraph_store {

ignore::Walker project_walk_builder(const std::filesystem::path& root) { return search_index::project_walker(root); }

std::vector<std::string> collect_walk_files(const ignore::Walker& walker, const SourceFilter& is_source) {
  std::vector<std::string> files;
  walker.run([&](const ignore::Entry& e) {
    if (e.type == ignore::FileType::File && is_source(e.path)) files.emplace_back(e.path);
    return true;
  });
  return files;
}

std::size_t count_source_files(const ignore::Walker& walker, std::size_t limit, const SourceFilter& is_source) {
  // The limit is tested only after an entry has been counted, so without this a limit of 0 could
  // return 1.
  if (limit == 0) return 0;
  std::size_t count = 0;
  walker.run([&](const ignore::Entry& e) {
    // There is no test of the file type, so a directory with an accepted path counts too; entries
    // of depth 0 do not.
    if (e.depth > 0 && is_source(e.path)) ++count;
    return count < limit;
  });
  return count;
}

std::size_t count_walk_files(const ignore::Walker& walker, std::size_t limit, const SourceFilter& is_source) {
  if (limit == 0) return 0;
  std::size_t count = 0;
  walker.run([&](const ignore::Entry& e) {
    if (e.type == ignore::FileType::File && is_source(e.path)) ++count;
    return count < limit;
  });
  return count;
}

}  // namespace qor::callgraph_store
