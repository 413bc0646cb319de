#include "ignore/project_rules.h"

#include "ignore/excluded.h"

namespace qor::ignore {

void ProjectRules::rebuild(const std::optional<std::filesystem::path>& root,
                           const std::optional<std::filesystem::path>& git_common_dir) {
  root_ = root;
  matcher_ = root ? ignore::IgnoreMatcher::build({*root, git_common_dir, std::nullopt}) : nullptr;
}

void ProjectRules::clear(const std::optional<std::filesystem::path>& root) {
  root_ = root;
  matcher_.reset();
}

bool ProjectRules::is_ignored(const std::filesystem::path& path) const {
  // Without a matcher there is still a root to judge the excluded names below.
  if (ignore::has_excluded_component_below(path, root_)) return true;
  return matcher_ && ignore::is_ignored_path(matcher_, path);
}

}  // namespace qor::ignore
