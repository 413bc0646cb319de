// The lists of directory names that walks, path checks and watches leave out: every such list of
// the program, one per rule. They differ on purpose, each serving its own readers, so they live
// together under their own names: a name added to one is a decision about that one only.
//
// Names compare byte-exact and case-sensitive with one path component.
#pragma once

#include <array>
#include <string_view>

namespace qor::ignore::dir_names {

// Dependency trees, build output, virtual environments and git's own directory: every project
// walk (file counts, the call-graph store, the watcher, the search corpus, the ignore-rule
// fingerprint) neither lists nor enters them.
inline constexpr std::array<std::string_view, 9> kHeavy = {
    ".git", "venv", ".venv", ".tox", "dist", "build", "target", "__pycache__", "node_modules"};

// A path with one of these as a component is no project file for the file-change handling: git's
// and qor's own state, build output and dependencies.
inline constexpr std::array<std::string_view, 6> kExcludedComponents = {
    ".git", "target", ".gsd", ".vesquin", ".opencode", "node_modules"};

// The scan for nested ignore files never enters these (".gsd" is scanned).
inline constexpr std::array<std::string_view, 5> kNoIgnoreFileScan = {
    ".git", "target", ".vesquin", ".opencode", "node_modules"};

// outline's directory walk, which also skips front-end build caches and coverage output.
inline constexpr std::array<std::string_view, 16> kOutlineSkipped = {
    "out",    "dist",   ".git",   "venv",   "build",    ".next",       ".nuxt",       ".venv",
    "target", "vendor", ".turbo", ".cache", "coverage", "__pycache__", ".nyc_output", "node_modules"};

// The entry-point walk (callgraph/entry_points.h): the heavy directories plus qor's own cache and
// test storage.
inline constexpr std::array<std::string_view, 11> kEntryWalkSkipped = {
    ".git", "venv", ".tox", "dist", ".venv", "build", "target", ".qor-cache", "__pycache__", "node_modules",
    ".qor-test-storage"};

// The diagnostics walk of inspections, which leaves out files of these names too: build output
// and dependencies hold no diagnostics worth asking for.
inline constexpr std::array<std::string_view, 7> kDiagnosticsWalkSkipped = {
    ".git", "dist", "build", ".next", "target", ".turbo", "node_modules"};

// The language servers hear of no configuration file below these (lsp/watched_files.h): build
// output and dependencies are no part of the workspace's configuration.
inline constexpr std::array<std::string_view, 9> kWatchedFilesExcluded = {
    ".git", "dist", "build", ".next", ".nuxt", "target", "vendor", "__pycache__", "node_modules"};

// The search for a JavaScript workspace's packages (callgraph/resolve_js_import.h) never enters
// these.
inline constexpr std::array<std::string_view, 5> kJsWorkspaceSkipped = {".git", "dist", "build", "target",
                                                                        "node_modules"};

// The search for a project's Cargo crates (callgraph_store/resolution_index.h) never enters these
// below the root.
inline constexpr std::array<std::string_view, 3> kCrateWalkSkipped = {"node_modules", "target", ".git"};

// What a tsconfig.json without an "exclude" leaves out of its project, as the TypeScript compiler
// does (matched as tsconfig patterns, relative to the file's directory).
inline constexpr std::array<std::string_view, 3> kTsconfigDefaultExclude = {"node_modules", "bower_components",
                                                                            "jspm_packages"};

template <std::size_t N>
constexpr bool contains(const std::array<std::string_view, N>& list, std::string_view name) {
  for (std::string_view n : list) {
    if (n == name) return true;
  }
  return false;
}

}  // namespace qor::ignore::dir_names
