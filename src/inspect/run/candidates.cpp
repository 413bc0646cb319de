#include "inspect/run/candidates.h"

#include <algorithm>

#include "ignore/project_walk.h"
#include "parser/languages.h"
#include "support/paths.h"

namespace qor::inspect::manager {
namespace fs = std::filesystem;

bool starts_with_scope_path(const std::vector<fs::path>& scope_paths, const fs::path& path) {
  const fs::path normal = paths::normalize_path(path);
  return std::any_of(scope_paths.begin(), scope_paths.end(),
                     [&](const fs::path& scope) { return paths::is_under(normal, scope); });
}

bool path_text_less(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] == b[i]) continue;
    // A separator ends a component: the shorter component (a leading part of the other) sorts first.
    if (a[i] == '/') return true;
    if (b[i] == '/') return false;
    return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
  }
  return a.size() < b.size();
}

std::vector<fs::path> candidate_files(const fs::path& root, const InspectScope& scope) {
  // Walked as text: a path object splits itself into components on construction, which on a large
  // project costs more than the walk's own bookkeeping.
  std::vector<std::string> walked = ignore::collect_walk_files(ignore::project_walker(root), parser::is_source_path);
  if (!scope.paths.empty()) {
    std::erase_if(walked, [&](const std::string& p) { return !starts_with_scope_path(scope.paths, p); });
  }
  std::stable_sort(walked.begin(), walked.end(), path_text_less);
  std::vector<fs::path> out;
  out.reserve(std::max<std::size_t>(walked.size(), 4));
  for (std::string& p : walked) out.emplace_back(std::move(p));
  return out;
}

}  // namespace qor::inspect::manager
