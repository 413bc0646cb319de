// Where an import of a TypeScript or JavaScript file leads, for the unused-exports scanner: a
// module specifier (./util, ../lib, lodash, @scope/pkg) becomes the absolute path of an existing
// file, or none. Relative specifiers are probed beside the importing file and must stay inside
// the project root; package specifiers are looked up only in the root's own node_modules, through
// the manifest's "main" and every string under its "exports". "node:" built-ins and anything that
// is not a file on disk are none.
//
// `resolve_import` adds what that lookup alone misses: tsconfig "paths" aliases and the packages
// of a workspace, whose node_modules entries are links to directories the scan knows by their own
// paths. When the plain lookup yields no project file, call extraction's resolver is asked, and
// its answer is taken when it names a file under the root outside node_modules (beside a relative
// specifier, only a file whose name extends the specifier's: ./user.service finds user.service.ts,
// ./styles.css never finds styles.ts).
//
// Pure functions of the file system; never an error. Inside a probe scope
// (callgraph/resolution_cache.h) every stat and manifest is asked once per run. Any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qor::inspect::scanners::unused_exports {

// A project root in the three forms resolution compares against. Built once per scan.
struct ProjectRoot {
  std::filesystem::path given;      // as the job names it; results are spelt under it
  std::filesystem::path lexical;    // "." and empty components dropped, ".." folded
  std::filesystem::path canonical;  // links resolved; `given` when that fails

  static ProjectRoot of(const std::filesystem::path& root);
};

// The plain lookup: relative specifiers beside the importing file, packages in root/node_modules
// only.
std::optional<std::filesystem::path> resolve_module(std::string_view specifier,
                                                    const std::filesystem::path& importing_file,
                                                    const std::filesystem::path& root);

// resolve_module, then, when its answer is no file of the project proper (none, or a file under
// node_modules), call extraction's resolver (tsconfig paths with baseUrl, the importing package's
// own name, npm and pnpm workspaces) when that names a project file, spelt under `root.given`.
std::optional<std::filesystem::path> resolve_import(std::string_view specifier,
                                                    const std::filesystem::path& importing_file,
                                                    const ProjectRoot& root);

// The paths to try for a module path, in order: the path itself; when it has no extension or one
// of ts, tsx, js, jsx, mts, cts, mjs, cjs, the path with each of those (17 entries in all);
// then index.{those} inside it. 9 entries for any other extension (styles.css, user.service).
std::vector<std::filesystem::path> probe_candidates(const std::filesystem::path& module_path);

// Appends every string of an "exports" value: arrays in order, objects in byte order of their keys,
// recursively; keys themselves (conditions, subpaths) are not interpreted.
void package_entry_strings(const nlohmann::json& value, std::vector<std::string>& out);

}  // namespace qor::inspect::scanners::unused_exports
