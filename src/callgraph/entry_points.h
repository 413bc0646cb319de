// Which source files of a project are entry points: run or imported from outside the project, so
// their code counts as used by the dead-code and unused-exports scans. Every "Cargo.toml" and
// "package.json" below the root is read on its own (workspace membership is not consulted) and
// the targets it declares are turned into existing files; when the manifests yield nothing, files
// are classified by their conventional names (lib.rs, index.ts, main.go, anything under bin/).
//
// A target inside a TypeScript build's output (a tsconfig's outDir or declarationDir, followed
// through relative "extends") also names the source it is built from: dist/cjs/index.js with
// outDir "../dist/cjs" in src/tsconfig.cjs.json names src/index.ts. A JavaScript library entry
// brings the declaration file beside it (index.js → index.d.ts), which
// is where TypeScript reads its types. A subpath pattern's target ("./locales/*") makes every file
// it matches an entry.
//
// What it does not do: follow "workspaces", resolve other globs or "#" imports, or look into
// node_modules and build output; a target that does not exist adds nothing.
//
// No state is kept: every call walks the file system anew (once, twice when the fallback runs).
// Safe to call from any thread, many at once.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ignore/walk.h"

namespace qor::callgraph {

struct EntryPointFiles {
  // One "failed to read {}: {}" or "failed to parse {}: {}" per bad manifest, in handling order.
  std::vector<std::string> warnings;
  // Canonical where canonicalisation succeeds. std::filesystem::path orders component by
  // component, each as bytes (a/b before a.b).
  std::set<std::filesystem::path> entry_files;
  // The library and module entries; always a subset of `entry_files`.
  std::set<std::filesystem::path> library_entry_files;
  // No manifest declared an entry, so `entry_files` holds only files named like entries.
  bool by_name = false;
};

struct ManifestFiles {
  std::vector<std::filesystem::path> cargo_manifests;    // every "Cargo.toml", sorted
  std::vector<std::filesystem::path> package_manifests;  // every "package.json", sorted
  std::vector<std::filesystem::path> tsconfigs;          // every "tsconfig*.json", sorted
};

// Never fails; a root that cannot be canonicalised is used as given.
EntryPointFiles collect_entry_point_files(const std::filesystem::path& root);

// True when `set` holds the canonical form of `path` (the path itself when canonicalisation
// fails), or `path` exactly as given.
bool path_set_contains(const std::set<std::filesystem::path>& set, const std::filesystem::path& path);

// The manifests of the walk below; paths are the root joined with the walked names.
ManifestFiles find_manifest_files(const std::filesystem::path& root);

// The regular files of the entry-point walk, sorted: hidden entries skipped; ".gitignore",
// ".ignore", ".qorignore", the repository's exclude file and the global excludes file apply, git
// repository or not, with those of the root's parents; links not followed; the directories of
// `entry_walk_filter` not entered; unreadable entries skipped silently.
std::vector<std::filesystem::path> walk_project_files(const std::filesystem::path& root);

// Refuses the directories the entry-point walk never enters (ignore::dir_names::kEntryWalkSkipped).
bool entry_walk_filter(const ignore::Entry& entry);

// Canonicalises `path` (as given when that fails) and adds it to `entry_files`, and to
// `library_entry_files` when `library` is set.
void insert_entry_point(EntryPointFiles& out, const std::filesystem::path& path, bool library);

// Turns one manifest target into at most one existing file (with its declaration file): "dist/x.js" (also out, esm, cjs, build,
// output) is tried as "src/x.js" first; then the path, its extension set to ts, tsx, js, jsx, mts,
// cts, mjs, cjs, and its index files; a library entry also brings its declaration file. Targets
// starting with "#" or "node:", holding "*" or "://" are ignored.
void resolve_entry_target(const std::filesystem::path& manifest_dir, std::string_view target, EntryPointFiles& out,
                          bool library);

// Adds every string anywhere in `value` (object keys are not collected). Iterative, so a manifest
// nested arbitrarily deep costs no stack.
void collect_json_strings(const nlohmann::json& value, std::set<std::string>& out);

}  // namespace qor::callgraph
