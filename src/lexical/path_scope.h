// Which files a lexical search looks at: include/exclude scopes, search roots resolved against
// the project root, de-duplicated root lists, the project walk and newest-first ordering.
//
// Every function is plain, keeps no state and runs on the caller's thread. Nothing here reports a
// missing path: callers check existence and word their own errors.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "lexical/glob_set.h"

namespace qor::lexical {

struct GlobScope {
  std::optional<GlobSet> include;  // absent: every path is included
  std::optional<GlobSet> exclude;  // absent: nothing is excluded
};

struct SearchRoot {
  std::filesystem::path path;  // canonical when possible, else lexically normalised
  bool inside_root = false;    // lexically inside (or equal to) the project root
};

// An empty list gives no set; else the matcher's "error parsing glob '{}': {}" for the first
// pattern that fails.
tl::expected<std::optional<GlobSet>, std::string> build_globset(const std::vector<std::string>& patterns);
// The include set first, then the exclude set; the first error ends the call.
tl::expected<GlobScope, std::string> build_globsets(const std::vector<std::string>& include,
                                                    const std::vector<std::string>& exclude);

// `path` is matched relative to `root` when it lies under it, else whole; non-UTF-8 bytes become
// U+FFFD and backslashes '/'.
bool path_in_scope(const GlobScope& scope, const std::filesystem::path& root, const std::filesystem::path& path);
// The same for a path held as text; no path object is built when it lies plainly under `root`.
bool path_text_in_scope(const GlobScope& scope, const std::filesystem::path& root, std::string_view path);

// Component-wise prefix test of the normalised paths; touches no file.
bool is_within_root(const std::filesystem::path& root, const std::filesystem::path& path);

// Whether the path's metadata can be read, following links: the existence test of search roots.
bool path_exists(const std::filesystem::path& path);

// The path shown to the agent: relative to the project root when it lies below it, else whole;
// bytes that are not UTF-8 replaced.
std::string display_path(const std::string& file, const std::filesystem::path& project_root);

// Resolves what a caller named (absolute, or relative to the project root; none = the root).
SearchRoot resolve_search_root(const std::filesystem::path& project_root, const std::optional<std::string>& path);

// Drops roots whose canonical form was already taken and directories nested in another listed
// directory; keeps the rest as passed, in first order.
std::vector<std::filesystem::path> collapse_roots(const std::vector<std::filesystem::path>& roots);

// The project walk's outcome: every file in scope, newest first, or (with `stop_at_first`) that a
// first file was found.
struct WalkOutcome {
  std::vector<std::string> files;
  bool stopped_at_first = false;
};

// Walks `start` serially with the search walk (ignore/project_walk.h: the ignore rules, hidden
// entries included, links not followed, heavy directories skipped); files are tested against
// `scope` relative to `scope_root`.
WalkOutcome walk_project_files(const std::filesystem::path& scope_root, const std::filesystem::path& start,
                               const GlobScope& scope, bool stop_at_first);

// The same walk calling `on_file` for every file in scope, in walk order (unsorted); returning
// false ends the walk. For callers that start work on files while the walk goes on.
void for_each_project_file(const std::filesystem::path& scope_root, const std::filesystem::path& start,
                           const GlobScope& scope, const std::function<bool(const std::string&)>& on_file);

// A file's modification time for the newest-first order; unset when it cannot be read.
struct MTime {
  long long sec = 0;
  long nsec = 0;
  friend bool operator==(const MTime&, const MTime&) = default;
};
std::optional<MTime> mtime_of(const std::string& path);

// Component-wise, byte-wise path order ("a/b" before "a-b").
bool path_less(std::string_view a, std::string_view b);

// The newest-first order of files: a later time first, known times before unknown ones, ties by
// `path_less`.
bool newer_first(const std::optional<MTime>& ta, std::string_view a, const std::optional<MTime>& tb,
                 std::string_view b);

// Newest first (`newer_first`). Each path's metadata is read once.
void sort_by_mtime(std::vector<std::string>& paths);

}  // namespace qor::lexical
