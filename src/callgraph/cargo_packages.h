// Where a Rust module path written in a file leads: the package that holds the file (its
// Cargo.toml), the package's crate name and root files, the library crates of its Cargo workspace,
// and the module file (x.rs, or x/mod.rs) a path names below a crate root.
//
// Deliberately not found: modules declared inline (a `mod` block has no file of its own), crates
// outside the workspace, and the standard crates (std, core, alloc). Manifests are read, never
// written, and nothing here reports an error: whatever cannot be followed is simply none.
//
// Two process-wide caches (`CargoPackageCache`, `CargoWorkspaceCache`) keep each parsed manifest
// and each walked workspace until they are cleared, misses included. Safe from any thread; every
// resolution still canonicalises paths and looks for module files on disk, once per run inside a
// probe scope (callgraph/resolution_cache.h).
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "callgraph/resolution_cache.h"

namespace qor::callgraph {

// What one package contributes to resolution.
struct CargoPackageInfo {
  // The library's name as Rust code writes it: lib.name as written, else package.name with "-"
  // turned into "_".
  std::string crate_name;
  // lib.path (default src/lib.rs) below the package directory, when that is a regular file;
  // canonical when canonicalisation succeeds.
  std::optional<std::filesystem::path> lib_root;
  // src/main.rs, when that is a regular file; canonical when canonicalisation succeeds.
  std::optional<std::filesystem::path> main_root;

  bool operator==(const CargoPackageInfo&) const = default;
};

// A crate's root file and the directory that holds it; module paths are looked up below `dir`.
struct CrateRoot {
  std::filesystem::path dir;
  std::filesystem::path root_file;

  bool operator==(const CrateRoot&) const = default;
};

// Crate name → package, for the packages of a workspace that have a library.
using CrateMap = std::map<std::string, CargoPackageInfo>;

// What one parse of a directory's Cargo.toml tells resolution.
struct CargoManifestFacts {
  std::optional<CargoPackageInfo> package;  // none when the manifest gave no package
  bool declares_workspace = false;          // the manifest has a "workspace" key
};

// Package directory → what its manifest tells, so that each Cargo.toml is parsed once whether it
// is asked for its package or, on the walk up to a workspace root, for its "workspace" key.
class CargoPackageCache : public PathKeyedCache<CargoManifestFacts> {
 public:
  static CargoPackageCache& instance();
};

// Workspace root → its crate map, shared and never changed once stored, so a lookup copies a
// pointer rather than the whole map.
class CargoWorkspaceCache : public PathKeyedCache<std::shared_ptr<const CrateMap>> {
 public:
  static CargoWorkspaceCache& instance();
};

// The source file of `module_path` (crate::a::b, self::x, super::x, some_crate::m) as written in
// `caller_file`; none for std/core/alloc (answered without reading any manifest), for inline
// modules and for anything that does not lead to an existing file.
std::optional<std::filesystem::path> resolve_rust_module_path(const std::filesystem::path& caller_file,
                                                              std::string_view module_path);

// The nearest directory holding a regular file Cargo.toml, from the file's directory (or the
// directory itself) upward, not bounded by any project root; canonical when that succeeds.
std::optional<std::filesystem::path> find_cargo_package_dir(const std::filesystem::path& path);

// The package of `package_dir` from its Cargo.toml (needs package.name), through
// CargoPackageCache.
std::optional<CargoPackageInfo> read_cargo_package_info(const std::filesystem::path& package_dir);

// The library crates of the workspace rooted at `root`: its members (globs expanded) and the root
// package itself, which wins over a member of the same crate name. Through CargoWorkspaceCache.
CrateMap workspace_crate_map(const std::filesystem::path& root);

std::optional<CrateRoot> lib_crate_root(const CargoPackageInfo& package);
std::optional<CrateRoot> main_crate_root(const CargoPackageInfo& package);
// Every file of a package resolves below the library's root, except the main root file itself.
std::optional<CrateRoot> crate_root_for_file(const std::filesystem::path& file, const CargoPackageInfo& package);

// The module path of `file` below `crate_dir`: empty for lib.rs and main.rs, the directory for
// mod.rs, else the directories and the file's stem. None outside `crate_dir`.
std::optional<std::vector<std::string>> module_path_of_file(const std::filesystem::path& crate_dir,
                                                            const std::filesystem::path& file);

// The file of module `segments` below `root`: the root file itself for no segments, else
// dir/a/b.rs or dir/a/b/mod.rs (canonical when that succeeds).
std::optional<std::filesystem::path> module_file_for_path(const CrateRoot& root,
                                                          const std::vector<std::string>& segments);

}  // namespace qor::callgraph
