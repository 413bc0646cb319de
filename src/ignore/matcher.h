// IgnoreMatcher: the project's ignore rules, compiled once, answering "is this path ignored" for
// single paths (the file watcher's events, the outline command's directory mode) without a walk.
//
// It holds the same rules the project walk reads, with the same precedence (ignore/rules.h):
// ".qorignore" files first, then ".gitignore" files (each anchored at its own directory, a deeper
// file winning over its parents), then the git exclude file, then the user's global git excludes
// file. Unlike the project walk it reads ".gitignore" files whether or not the project is a git
// repository, takes the exclude file from the given git common directory (a linked worktree
// shares its repository's), and finds nested ignore files by a walk that also visits hidden
// directories but never enters one named in dir_names::kNoIgnoreFileScan, nor any directory the
// rules ignore.
//
// Immutable once built and shared through a reference-counted handle: a holder keeps using its
// copy while the context installs a rebuilt one. Safe to query from any thread.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "ignore/rules.h"

namespace qor::ignore {

class IgnoreMatcher {
 public:
  struct Sources {
    // The project root as configured; the matcher is anchored at its canonical form.
    std::filesystem::path project_root;
    // The shared git directory of a linked worktree; unset for an ordinary checkout.
    std::optional<std::filesystem::path> git_common_dir;
    // The user's global git excludes file; when unset, git is asked (global_excludes_file).
    // An engaged but empty value means "none".
    std::optional<std::optional<std::filesystem::path>> global_excludes;
  };

  // Reads every ignore file of the project. Unreadable files are logged and skipped. Returns null
  // when the project holds no pattern at all.
  static std::shared_ptr<const IgnoreMatcher> build(const Sources& sources);

  // The decision for `path` (under root()) and, before it, for each of its parent directories
  // below the root: an ignored parent ignores the path whatever its own rules say.
  Match matched_path_or_any_parents(const std::filesystem::path& path, bool is_dir) const;

  const std::filesystem::path& root() const { return root_; }
  std::size_t num_patterns() const { return num_patterns_; }

 private:
  Match match_one(const std::string& path, bool is_dir) const;
  const DirRules& rules_for_dir(std::string dir) const;

  std::filesystem::path root_;
  std::string root_str_;
  RuleOptions options_;
  std::unordered_map<std::string, std::shared_ptr<const DirRules>> dirs_;
  Gitignore exclude_;
  Gitignore global_;
  std::size_t num_patterns_ = 0;
};

// The watcher's test: true for a path with an excluded component (below the matcher's root when
// it lies there: has_excluded_component_below);
// otherwise false without a matcher or for a path outside its root; otherwise whether the matcher
// ignores the path or one of its parents (the path matched as a directory when it is one on disk).
bool is_ignored_path(const std::shared_ptr<const IgnoreMatcher>& matcher, const std::filesystem::path& path);

}  // namespace qor::ignore
