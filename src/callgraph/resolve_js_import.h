// Where a JavaScript or TypeScript module specifier leads: the source file inside the project that
// an import, export-from or require names. Source first: an import written with the emitted
// extension (./util.js) finds the TypeScript source (util.ts), and a package manifest pointing
// into "dist/" finds the matching file under "src/".
//
// Specifiers are followed through relative paths, the "paths" of the nearest "tsconfig.json"
// (its "extends" is not followed), the package that holds the importing file (self-reference by
// name) and the packages of an npm or pnpm workspace, with their "exports". Absolute specifiers
// never resolve, and nothing here looks into node_modules: an outside package is no file.
//
// Manifests are strict JSON: a file with comments or trailing commas counts as absent. Every
// object's keys are visited in byte order, and directories are listed in byte order, so the
// answer is the same on every machine whatever order the files were created in.
//
// Pure functions of the file system plus one process-wide cache (`WorkspacePackageCache`); no
// error is ever reported (anything missing, unreadable or malformed is simply no file). Safe from
// any thread, many at once. Inside a probe scope (callgraph/resolution_cache.h) every file-system
// answer, parsed manifest and (directory, specifier) answer is taken once for the scope's run.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lexical/glob_set.h"

namespace qor::callgraph {

// `from_dir` is the importing file's directory ("." when its path has no parent). The result is an
// existing regular file, canonical whenever canonicalisation succeeds.
std::optional<std::filesystem::path> resolve_js_import(const std::filesystem::path& from_dir,
                                                       std::string_view specifier);

// The candidate itself when it is a regular file; else the candidate with its extension replaced by
// ts, tsx, mts, cts, js, jsx, mjs, cjs (util → util.ts, util.js → util.ts, a.b → a.ts); else, for a
// directory, its first index file; else the whole name with each of those extensions appended
// (user.service → user.service.ts), so dotted file names resolve too.
std::optional<std::filesystem::path> probe_js_candidate(const std::filesystem::path& candidate);

// The first of index.ts, index.tsx, ..., index.cjs in `dir` that is a regular file.
std::optional<std::filesystem::path> probe_index_file(const std::filesystem::path& dir);

// The path whose final name (the last component once trailing "." components are dropped) has its
// extension set to `ext`: the text behind the last dot is replaced unless that dot is the name's
// first character, in which case `ext` is appended. None for a path without a final name ("..",
// "/", empty).
std::optional<std::filesystem::path> with_final_extension(const std::filesystem::path& path, std::string_view ext);

// Whether a path names a TypeScript declaration file (.d.ts, .d.mts, .d.cts).
bool is_declaration_path(std::string_view path);

// The declaration file TypeScript reads for a module path written in a declaration file or named
// as a package entry: x.js → x.d.ts, x.mjs → x.d.mts, x.cjs → x.d.cts; a path without a
// JavaScript extension → path.d.ts, then path/index.d.ts. The first regular file, as joined (not
// canonical); none otherwise.
std::optional<std::filesystem::path> declaration_for(const std::filesystem::path& joined);

// A bare specifier through the package that holds `from_dir` (its own "name") or through the
// workspace above it, then that package's "exports", "module", "main" and the src/index fallbacks.
std::optional<std::filesystem::path> resolve_package_specifier(const std::filesystem::path& from_dir,
                                                               std::string_view specifier);

// A strictly parsed JSON file; none when it cannot be read or parsed.
std::optional<nlohmann::json> read_json_file(const std::filesystem::path& path);

// The string "name" of `dir`/package.json.
std::optional<std::string> read_package_name(const std::filesystem::path& dir);

// The string elements of "workspaces" (an array) or of "workspaces"."packages".
std::vector<std::string> package_json_workspaces(const nlohmann::json& manifest);

// The entries of the "packages:" block list of `dir`/pnpm-workspace.yaml, read line by line
// (a flow-style list on the "packages:" line itself is not recognised).
std::vector<std::string> pnpm_workspace_packages(const std::filesystem::path& dir);

// The globs that compile (lexical/glob_set.h syntax: a star also matches "/"); a pattern that does
// not is dropped. Matches nothing when no pattern is left.
lexical::GlobSet build_glob_set(const std::vector<std::string>& patterns);

// Appends to `out` every directory below `dir` (never `dir` itself) holding a regular
// "package.json" whose path relative to `root` matches `include` and not `exclude`. Directories
// are visited depth-first in byte order of their names, parents before children; symbolic links
// are not followed and ".git", "dist", "build", "target", "node_modules" are never entered.
void collect_workspace_packages(const std::filesystem::path& root, const std::filesystem::path& dir,
                                const lexical::GlobSet& include, const lexical::GlobSet& exclude,
                                std::vector<std::filesystem::path>& out);

// A string, or the first string reached through the conditions "source", "import", "module",
// "default", "types" of an object, in that order, at any depth. Iterative: a manifest nested
// arbitrarily deep costs no stack.
std::optional<std::string> resolve_export_condition(const nlohmann::json& value);

// A manifest target (./dist/index.js) inside the package directory: "dist/..." is first tried
// under "src/", then the target itself, each through `probe_js_candidate`.
std::optional<std::filesystem::path> resolve_package_target(const std::filesystem::path& package_dir,
                                                            std::string_view target);

// Process-wide map (workspace root, package name) → package directory, misses included. Read under
// the shared lock, written under the exclusive lock; the workspace walk runs with no lock held, so
// two threads missing one key may both walk and the later store wins with the same value.
//
// When a holder of the exclusive lock ends in an exception, the cache is marked failed: from then
// on lookups and stores are skipped (resolution runs uncached) and `clear` leaves it as it is,
// since its contents may be half written.
class WorkspacePackageCache {
 public:
  using Key = std::pair<std::string, std::string>;  // canonical root, full package name
  using Value = std::optional<std::filesystem::path>;

  static WorkspacePackageCache& instance();

  // The stored answer (a stored miss is an engaged none); none when absent or the cache failed.
  std::optional<Value> lookup(const Key& key) const;
  // Stores (replacing) the answer for `key`; nothing when the cache failed.
  void store(const Key& key, Value value);
  // Empties the cache; a failed cache is left as it is.
  void clear();
  bool failed() const { return failed_.load(std::memory_order_acquire); }

  // Runs `update` on the map under the exclusive lock; an exception escaping it marks the cache
  // failed and goes on. Nothing runs on a failed cache.
  void update_exclusive(const std::function<void(std::map<Key, Value>&)>& update);

 private:
  mutable std::shared_mutex mutex_;
  std::map<Key, Value> entries_;
  std::atomic<bool> failed_{false};
};

}  // namespace qor::callgraph
