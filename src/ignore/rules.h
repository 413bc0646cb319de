// The ignore rules in force for one directory, and the one precedence that combines them.
//
// Sources, from the highest precedence to the lowest (the first source with a matching pattern
// decides, whether it ignores or re-includes):
//   1. the custom ignore files (".qorignore"), read in every directory, git repository or not;
//   2. ".ignore" files;
//   3. ".gitignore" files of the directories inside the repository (not those above its top);
//   4. the repository's "info/exclude" (of the common git directory for a linked worktree);
//   5. the user's global git excludes file (`git config core.excludesFile`, else
//      $XDG_CONFIG_HOME/git/ignore, else ~/.config/git/ignore).
// Within one kind of file a deeper directory's file wins over its parents', and within a file
// the last matching pattern wins, as git reads them. Sources 3–5 apply only inside a git
// repository unless `require_git` is off.
//
// What it does not do: it never decides about a path's parents. Git never re-includes anything
// below an ignored directory; the walker honours that by not entering such directories, and the
// single-path matcher (ignore/matcher.h) by testing each parent first.
//
// `DirRules` values are immutable once built and shared between the walker's directory frames;
// safe to read from many threads.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ignore/gitignore.h"

namespace qor::ignore {

struct RuleOptions {
  // ".gitignore" files.
  bool git_ignore = true;
  // The repository's "info/exclude".
  bool git_exclude = true;
  // The user's global git excludes file.
  bool git_global = true;
  // ".ignore" files.
  bool dot_ignore = true;
  // Git's own files count only inside a git repository (a directory holding ".git", or below one).
  bool require_git = true;
  // Further per-directory ignore file names, with the highest precedence; a later name wins over
  // an earlier one in the same directory.
  std::vector<std::string> custom_names;
};

// Reports an ignore file that could not be read: its path and the failure.
using ErrorSink = std::function<void(const std::filesystem::path& file, const std::string& message)>;

struct DirRules {
  std::string dir;  // absolute, no trailing "/" except for "/" itself
  std::shared_ptr<const DirRules> parent;
  std::vector<Gitignore> custom;  // parallel to RuleOptions::custom_names
  Gitignore dot_ignore;
  Gitignore git_ignore;
  Gitignore git_exclude;  // only where this directory holds ".git"
  bool has_git = false;
  bool in_repo = false;  // this directory or an ancestor holds ".git"
  // This node and its ancestors that hold any pattern, deepest first: all that matching visits.
  std::vector<const DirRules*> chain;
};

// Which of a directory's names matter to the rules; filled from a directory listing, so building a
// directory's rules costs no extra system call when it holds no ignore file.
struct DirNames {
  bool has_git = false;
  bool has_gitignore = false;
  bool has_dot_ignore = false;
  std::vector<bool> has_custom;  // parallel to RuleOptions::custom_names
};

// Looks the names up on disk (for directories that are not being listed: the root's parents).
DirNames probe_dir_names(const std::string& dir, const RuleOptions& options);

// Builds the rules of `dir` below `parent` (null for the top of a chain).
std::shared_ptr<const DirRules> load_dir_rules(std::string dir, std::shared_ptr<const DirRules> parent,
                                               const DirNames& names, const RuleOptions& options,
                                               const ErrorSink& on_error);

// The decision for `path` (absolute, strictly below every directory of the chain) under the rules of
// its parent directory `rules` plus the global excludes (`global`, may be null).
Match match_path(const DirRules& rules, const Gitignore* global, const RuleOptions& options, std::string_view path,
                 bool is_dir);

// The git exclude file of a project: <git common dir>/info/exclude for a linked worktree, else
// <root>/.git/info/exclude. Touches no file.
std::filesystem::path git_exclude_file(const std::optional<std::filesystem::path>& git_common_dir,
                                       const std::filesystem::path& root);
// Whether `path` names the project's git exclude file (support/paths.h path_matches).
bool is_git_exclude_file(const std::optional<std::filesystem::path>& git_common_dir,
                         const std::filesystem::path& root, const std::filesystem::path& path);

// The "info/exclude" file of the repository whose top is `dir` (which holds ".git": a directory,
// or a file naming the git directory of a linked worktree, whose common directory holds it).
std::optional<std::filesystem::path> git_exclude_file_of(const std::filesystem::path& dir);

// The user's global git excludes file as git would use it when run in `cwd`: the configured
// `core.excludesFile` (with "~" expanded), else $XDG_CONFIG_HOME/git/ignore, else
// $HOME/.config/git/ignore. Unset when none can be named. Git runs once per `cwd` until
// forget_global_excludes: every walk asks, and a child process per search would cost more than the
// search. Any thread.
std::optional<std::filesystem::path> global_excludes_file(const std::optional<std::filesystem::path>& cwd);
// Makes the next global_excludes_file of every folder ask git again (a new configure, a changed
// ignore rule).
void forget_global_excludes();

// Loads the global excludes file anchored at `anchor` (patterns relative to the repository top).
// A missing file gives an empty set; an unreadable one is reported.
Gitignore load_global_excludes(const std::optional<std::filesystem::path>& file, std::string anchor,
                               const ErrorSink& on_error);

}  // namespace qor::ignore
