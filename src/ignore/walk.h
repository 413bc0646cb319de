// The one gitignore-aware directory walker of the program. Every whole-project scan (configure's
// file count, the search index, the call graph, inspections, the ignore matcher's own scan) walks
// through it, configured by its caller (ignore/project_walk.h holds the project walk).
//
// A walk is depth-first from the root: the root itself first (depth 0), then each directory's
// entries in byte order of their names, a directory's contents right after the directory. So the
// order is the same on every run over the same tree. Symbolic links are reported as links and never
// followed, unless `follow_links` asks for it. An entry is neither reported nor entered when the caller's filter refuses it, when it
// is hidden (name starting with ".") and hidden entries are skipped, or when the ignore rules
// (ignore/rules.h) ignore it; nothing below an ignored directory is looked at, which is also how
// git never re-includes a file inside an excluded directory.
//
// Failures never end a walk: an unreadable directory or ignore file is reported to the error
// callback and skipped.
//
// Cost: one readdir pass per directory (file types come from the listing; an lstat only where the
// file system gives none) and a read of each ignore file met. The ignore files of the root's parent
// directories are looked up with a few lstat calls per parent. When the global excludes file is not
// given, git is asked for it once per walk.
//
// `run_parallel` reports the same entries from the threads of the data-parallel pool, in no set
// order, for callers that work on each entry where it is found (grep's walking road).
//
// A Walker holds only its configuration: `run` may be called many times and from several threads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ignore/rules.h"

namespace qor::ignore {

enum class FileType : std::uint8_t { File, Dir, Symlink, Other };

struct Entry {
  std::string path;  // root joined with the names walked
  FileType type = FileType::Other;
  std::size_t depth = 0;

  std::string_view file_name() const;
};

struct WalkError {
  std::string path;
  std::string message;
};

// An override's decision about one entry: it takes precedence over the hidden-file rule and the
// ignore files (not over `filter`).
enum class Override : std::uint8_t {
  None,    // the usual rules decide
  Take,    // reported (and entered) even when hidden or ignored
  Refuse,  // neither reported nor entered
};

struct WalkOptions {
  RuleOptions rules;
  // Skip entries whose name begins with ".".
  bool skip_hidden = true;
  // Also read the ignore files of the root's parent directories.
  bool parents = true;
  // Report a symbolic link as what it names (a link that names nothing stays a link) and walk into
  // the directories links name. A link to a directory already on the way down from the root (the
  // same device and inode) is reported as a link and not entered, so a cycle ends there. Costs a
  // stat per directory and per link.
  bool follow_links = false;
  // Entries refused here are neither reported nor entered.
  std::function<bool(const Entry&)> filter;
  // Consulted for every entry below the root before the hidden-file rule and the ignore rules.
  std::function<Override(const Entry&)> override_rule;
  // The user's global git excludes file; when unset, git is asked at the start of each walk.
  // An engaged but empty value means "none".
  std::optional<std::optional<std::filesystem::path>> global_excludes;
  // Called once for every directory whose ignore rules were built (the root always, then every
  // walked directory holding an ignore file or ".git"). Used by the single-path ignore matcher.
  std::function<void(const std::shared_ptr<const DirRules>&)> on_rules;
};

class Walker {
 public:
  Walker(std::filesystem::path root, WalkOptions options);

  // Calls `on_entry` for each entry in walk order; returning false ends the walk early.
  void run(const std::function<bool(const Entry&)>& on_entry,
           const std::function<void(const WalkError&)>& on_error = {}) const;

  // Reports what `run` reports, on the threads of the data-parallel pool: `on_entry` is called
  // from several threads at once, with the calling thread's slot in [0, parallel_workers()), and
  // in no set order, except that a directory is reported before its entries. Returning false ends
  // the walk soon; entries already being decided may still be reported. The error callback and
  // `on_rules` are called one at a time.
  using ParallelEntry = std::function<bool(std::size_t worker, const Entry&)>;
  void run_parallel(const ParallelEntry& on_entry, const std::function<void(const WalkError&)>& on_error = {}) const;
  static std::size_t parallel_workers();

  const std::filesystem::path& root() const { return root_; }
  const WalkOptions& options() const { return options_; }

 private:
  std::filesystem::path root_;
  WalkOptions options_;
};

}  // namespace qor::ignore
