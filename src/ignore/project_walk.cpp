/*
 * Sets up the two project walks and runs them to list or count files. The search options are
 * derived from the project options, so a change to the latter reaches both. Listing and counting
 * end early when the visitor returns false.
 */
#include "ignore/project_walk.h"

#include "ignore/dir_names.h"

namespace qor::ignore {

bool skip_heavy_dir(const Entry& entry) {
  if (entry.type != FileType::Dir) return true;
  return !dir_names::contains(dir_names::kHeavy, entry.file_name());
}

WalkOptions project_walk_options() {
  WalkOptions options;
  options.skip_hidden = true;
  options.parents = true;
  options.rules.custom_names = {".qorignore"};
  options.filter = skip_heavy_dir;
  return options;
}

Walker project_walker(const std::filesystem::path& root) { return Walker(root, project_walk_options()); }

WalkOptions search_walk_options() {
  WalkOptions options = project_walk_options();
  options.skip_hidden = false;
  return options;
}

// The visitor always returns true, so nothing cuts this listing short.
std::vector<std::string> list_project_files(const std::filesystem::path& root) {
  std::vector<std::string> files;
  Walker(root, search_walk_options()).run([&](const Entry& e) {
    if (e.type == FileType::File) files.push_back(e.path);
    return true;
  });
  return files;
}

std::vector<std::string> collect_walk_files(const Walker& walker, const SourceFilter& is_source, std::size_t limit) {
  std::vector<std::string> files;
  // The visitor tests the limit only after handling an entry, so a limit of 0 must return here or
  // one file could be kept.
  if (limit == 0) return files;
  walker.run([&](const Entry& e) {
    if (e.type == FileType::File && is_source(e.path)) files.emplace_back(e.path);
    return files.size() < limit;
  });
  return files;
}

std::size_t count_source_files(const Walker& walker, std::size_t limit, const SourceFilter& is_source) {
  if (limit == 0) return 0;
  std::size_t count = 0;
  walker.run([&](const Entry& e) {
    // Depth 0 is the root itself. The entry type is not checked, so a directory or link whose path
    // is accepted counts here, unlike in count_walk_files.
    if (e.depth > 0 && is_source(e.path)) ++count;
    return count < limit;
  });
  return count;
}

std::size_t count_walk_files(const Walker& walker, std::size_t limit, const SourceFilter& is_source) {
  if (limit == 0) return 0;
  std::size_t count = 0;
  walker.run([&](const Entry& e) {
    if (e.type == FileType::File && is_source(e.path)) ++count;
    return count < limit;
  });
  return count;
}

}  // namespace qor::ignore
