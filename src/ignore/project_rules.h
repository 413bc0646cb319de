// ProjectRules: the project's ignore rules as the bridge holds them: the compiled matcher of the
// configured root (IgnoreMatcher), rebuilt by configure and whenever an ignore file changes, and
// the one question every consumer asks of it: does this path belong to the project's file set?
//
// A holder hands out its current matcher by shared handle; a rebuild installs a new one and never
// changes one already handed out. Main thread only.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "ignore/matcher.h"

namespace qor::ignore {

class ProjectRules {
 public:
  // Reads the rules of `root` afresh (none without a root).
  void rebuild(const std::optional<std::filesystem::path>& root,
               const std::optional<std::filesystem::path>& git_common_dir);
  // Drops the rules (a root that is never walked); excluded directory names below `root` still
  // count.
  void clear(const std::optional<std::filesystem::path>& root);

  // Whether a changed path lies outside the project's file set: below an excluded directory
  // (".git", "node_modules", "target"…; only the components below the root count) or ignored by
  // the project's rules.
  bool is_ignored(const std::filesystem::path& path) const;

  const std::shared_ptr<const ignore::IgnoreMatcher>& matcher() const { return matcher_; }

 private:
  std::optional<std::filesystem::path> root_;
  std::shared_ptr<const ignore::IgnoreMatcher> matcher_;
};

}  // namespace qor::ignore
