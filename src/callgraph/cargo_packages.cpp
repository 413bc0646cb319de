/*
 * Turns a Rust path such as `crate::a::b`, written in some caller file, into the source file of
 * the module it names, using Cargo manifests and the file system alone. Paths that begin with
 * `crate`, `self` or `super` are resolved inside the caller's own package; another first segment
 * is looked up as a library crate name in the map built for the caller's workspace. Both ways end
 * in module_file_for_path, which probes for the file. Parsed manifests are kept per directory in
 * CargoPackageCache and crate maps per workspace root in CargoWorkspaceCache, so later resolutions
 * reuse them.
 */
#include "callgraph/cargo_packages.h"

#include <fnmatch.h>
#include <sys/stat.h>

#include <algorithm>

#include "callgraph/fs_probe.h"
#include "callgraph/rust_paths.h"
#include "callgraph/toml_file.h"
#include "support/paths.h"
#include "support/text.h"

namespace qor::callgraph {
namespace fs = std::filesystem;

namespace {

// `dir` and its ancestors, nearest first, ending at the top ("/" or "").
template <class F>
std::optional<fs::path> first_ancestor(fs::path dir, F&& accepts) {
  // Ends because parent_path() of "/" or of "" is the path itself. A relative start such as "a/b"
  // goes through "a" to "", so the current directory is tested too.
  for (;;) {
    if (accepts(dir)) return dir;
    fs::path parent = dir.parent_path();
    if (parent == dir) return std::nullopt;
    dir = std::move(parent);
  }
}

// The pointer refers into `table` and is good only while the manifest lives; null stands for a
// missing key as well as for a value that is no string.
const std::string* string_at(const toml::table& table, std::string_view key) {
  const toml::node* node = table.get(key);
  return node && node->is_string() ? &node->ref<std::string>() : nullptr;
}

// The roots are filled in only when the file exists, so an empty lib_root means there is no
// library to resolve into. A `path` under [lib] replaces src/lib.rs outright: if that file is
// absent, the default is not tried.
CargoPackageInfo package_info_from(const fs::path& dir, const toml::table& manifest, const std::string& package_name) {
  CargoPackageInfo info;
  const toml::table* lib = manifest["lib"].as_table();
  const std::string* lib_name = lib ? string_at(*lib, "name") : nullptr;
  const std::string* lib_path = lib ? string_at(*lib, "path") : nullptr;
  if (lib_name) {
    info.crate_name = *lib_name;
  } else {
    // Rust identifiers cannot hold '-', so package "my-crate" is written my_crate in paths, and
    // the map has to be keyed by that form.
    info.crate_name = package_name;
    std::replace(info.crate_name.begin(), info.crate_name.end(), '-', '_');
  }
  fs::path lib_root = dir / (lib_path ? fs::path(*lib_path) : fs::path("src/lib.rs"));
  if (regular_file_at(lib_root)) info.lib_root = canonical_or_self(lib_root);
  fs::path main_root = dir / "src/main.rs";
  if (regular_file_at(main_root)) info.main_root = canonical_or_self(main_root);
  return info;
}

// --- Workspace member globs -------------------------------------------------------------------
// Expanded one directory level at a time with the usual syntax: "*", "?" and "[...]" within one
// name (a leading "." may be matched), "**" as a whole component for any depth of directories.

bool has_wildcard(std::string_view s) { return s.find_first_of("*?[") != std::string_view::npos; }

// A "**" that is not a whole component, or a "[" without its "]", does not compile.
bool valid_glob_component(std::string_view c) {
  if (c.find("**") != std::string_view::npos && c != "**") return false;
  for (std::size_t i = 0; i < c.size(); ++i) {
    if (c[i] != '[') continue;
    std::size_t j = i + 1;
    // Skips the negation mark first, so that a "]" right after it still counts as a member: in
    // "[!]a]" the set closes at the last "]", not at the third character.
    if (j < c.size() && (c[j] == '!' || c[j] == '^')) ++j;
    if (j < c.size() && c[j] == ']') ++j;  // a "]" first in the set is a member
    j = c.find(']', j);
    if (j == std::string_view::npos) return false;
    i = j;
  }
  return true;
}

// `dir` and every directory below it, symbolic links not followed (they could loop).
void add_directory_tree(const fs::path& dir, std::vector<fs::path>& out) {
  out.push_back(dir);
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (it->is_directory(type_ec) && !it->is_symlink(type_ec)) out.push_back(it->path());
  }
}

std::vector<fs::path> expand_member_glob(const fs::path& root, std::string_view pattern) {
  std::vector<std::string_view> components;
  for (std::size_t start = 0; start <= pattern.size();) {
    std::size_t slash = pattern.find('/', start);
    if (slash == std::string_view::npos) slash = pattern.size();
    if (slash > start) components.push_back(pattern.substr(start, slash - start));
    start = slash + 1;
  }
  for (std::string_view c : components)
    if (!valid_glob_component(c)) return {};

  std::vector<fs::path> current{pattern.starts_with('/') ? fs::path("/") : root};
  for (std::string_view component : components) {
    std::vector<fs::path> next;
    // Has to come before the wildcard test, which "**" would also pass and then be matched as a
    // plain name pattern, one level deep only.
    if (component == "**") {
      for (const fs::path& dir : current) add_directory_tree(dir, next);
    } else if (!has_wildcard(component)) {
      // Appended without a look at the disk; if the path does not exist, a later directory listing
      // fails and adds nothing.
      for (const fs::path& dir : current) next.push_back(dir / component);
    } else {
      // fnmatch needs a terminated string, and the component is only a view into the pattern.
      const std::string pat(component);
      for (const fs::path& dir : current) {
        std::error_code ec;
        fs::directory_iterator it(dir, ec), end;
        for (; !ec && it != end; it.increment(ec)) {
          const std::string name = it->path().filename().string();
          if (::fnmatch(pat.c_str(), name.c_str(), 0) == 0) next.push_back(it->path());
        }
      }
    }
    current = std::move(next);
  }
  return current;
}

std::vector<fs::path> workspace_members(const fs::path& root) {
  std::vector<fs::path> members;
  auto manifest = read_toml_file(root / "Cargo.toml");
  if (!manifest) return members;
  const toml::table* workspace = (*manifest)["workspace"].as_table();
  if (!workspace || workspace->empty()) return members;
  const toml::array* list = (*workspace)["members"].as_array();
  if (!list) return members;
  for (const toml::node& element : *list) {
    if (!element.is_string()) continue;
    std::string_view member = text::trim_whitespace(element.ref<std::string>());
    if (member.empty()) continue;
    if (!has_wildcard(member)) {
      fs::path dir = root / member;
      if (regular_file_at(dir / "Cargo.toml")) members.push_back(canonical_or_self(dir));
      continue;
    }
    for (const fs::path& match : expand_member_glob(root, member))
      if (regular_file_at(match / "Cargo.toml")) members.push_back(canonical_or_self(match));
  }
  // Paths are canonical by now, so a directory reached through two entries compares equal and is
  // kept once. The sorted order also decides which member wins when two libraries share a crate
  // name: the later one.
  std::sort(members.begin(), members.end());
  members.erase(std::unique(members.begin(), members.end()), members.end());
  return members;
}

// Packages without a library are left out, since other crates cannot name their modules. An entry
// already held under the same crate name is replaced.
void add_library(const fs::path& package_dir, CrateMap& map) {
  auto package = read_cargo_package_info(package_dir);
  if (package && package->lib_root) map.insert_or_assign(package->crate_name, std::move(*package));
}

CargoManifestFacts read_manifest_facts(const fs::path& dir) {
  CargoManifestFacts facts;
  auto manifest = read_toml_file(dir / "Cargo.toml");
  if (!manifest) return facts;
  // The key alone counts, even with an empty table or no [package] beside it: such a directory
  // still ends the search for the workspace root.
  facts.declares_workspace = manifest->contains("workspace");
  const toml::table* package = (*manifest)["package"].as_table();
  const std::string* name = package ? string_at(*package, "name") : nullptr;
  if (name) facts.package = package_info_from(dir, *manifest, *name);
  return facts;
}

// Through CargoPackageCache, misses included. `dir` is the key as given.
CargoManifestFacts manifest_facts(const fs::path& dir) {
  auto& cache = CargoPackageCache::instance();
  if (auto cached = cache.lookup(dir)) return std::move(*cached);
  CargoManifestFacts facts = read_manifest_facts(dir);
  cache.store(dir, facts);
  return facts;
}

// The root of the caller's workspace: the nearest directory whose manifest has a "workspace" key,
// else the caller's own package. Manifests on the way are parsed once (through the cache), not at
// every resolution.
std::optional<fs::path> workspace_root_for(const fs::path& caller_file) {
  // A bare file name has an empty parent path; "." stands for its directory.
  fs::path start = caller_file.has_parent_path() ? caller_file.parent_path() : fs::path(".");
  auto root = first_ancestor(start, [](const fs::path& dir) {
    // The file test comes first so that directories without a manifest do not each get a cache
    // entry on the way up.
    return regular_file_at(dir / "Cargo.toml") && manifest_facts(dir).declares_workspace;
  });
  if (root) return canonical_or_self(*root);
  return find_cargo_package_dir(start);
}

// `segments` must not be empty and must begin with `crate`, `self` or `super`; the only caller
// checks this.
std::optional<fs::path> resolve_in_own_crate(const fs::path& caller_file, const std::vector<std::string>& segments) {
  auto package_dir = find_cargo_package_dir(caller_file);
  if (!package_dir) return std::nullopt;
  auto package = read_cargo_package_info(*package_dir);
  if (!package) return std::nullopt;
  auto root = crate_root_for_file(caller_file, *package);
  if (!root) return std::nullopt;

  const std::vector<std::string> rest(segments.begin() + 1, segments.end());
  if (segments[0] == "crate") return module_file_for_path(*root, rest);
  if (segments[0] == "self" && rest.empty()) return caller_file;
  // Relative paths start from the caller's own module. For src/a/b.rs that is {a, b}: `self::c`
  // becomes {a, b, c}, while `super::c` drops b and becomes {a, c}, found at src/a/c.rs or
  // src/a/c/mod.rs. At the crate root there is nothing to drop, so `super` acts like `crate`.
  auto module = module_path_of_file(root->dir, caller_file);
  if (!module) return std::nullopt;
  // Only the first segment is read as relative: super::super::x looks for a module "super".
  if (segments[0] == "super" && !module->empty()) module->pop_back();
  module->insert(module->end(), rest.begin(), rest.end());
  return module_file_for_path(*root, *module);
}

std::shared_ptr<const CrateMap> shared_crate_map(const fs::path& root) {
  auto& cache = CargoWorkspaceCache::instance();
  if (auto cached = cache.lookup(root)) return *cached;
  auto map = std::make_shared<CrateMap>();
  for (const fs::path& member : workspace_members(root)) add_library(member, *map);
  // Added last, so the root package's library takes precedence over a member with the same crate
  // name.
  add_library(root, *map);
  std::shared_ptr<const CrateMap> shared = std::move(map);
  cache.store(root, shared);
  return shared;
}

}  // namespace

CargoPackageCache& CargoPackageCache::instance() {
  // Never destroyed: an inspection worker may still be using it while the process exits.
  static CargoPackageCache& cache = *new CargoPackageCache;
  return cache;
}

CargoWorkspaceCache& CargoWorkspaceCache::instance() {
  // Never destroyed: an inspection worker may still be using it while the process exits.
  static CargoWorkspaceCache& cache = *new CargoWorkspaceCache;
  return cache;
}

namespace {

// The whole path is taken as a module path: `crate::a::f` looks for a file for f and does not fall
// back to a. A first segment that is neither a keyword nor a workspace library yields none.
std::optional<fs::path> resolve_rust_module_path_uncached(const fs::path& caller_file, std::string_view module_path) {
  auto segments = parse_rust_path(module_path);
  if (!segments) return std::nullopt;
  const std::string& first = segments->front();
  if (first == "std" || first == "core" || first == "alloc") return std::nullopt;
  if (first == "crate" || first == "self" || first == "super") return resolve_in_own_crate(caller_file, *segments);

  auto root = workspace_root_for(caller_file);
  if (!root) return std::nullopt;
  auto crates = shared_crate_map(*root);
  auto package = crates->find(first);
  if (package == crates->end()) return std::nullopt;
  auto crate_root = lib_crate_root(package->second);
  if (!crate_root) return std::nullopt;
  return module_file_for_path(*crate_root, std::vector<std::string>(segments->begin() + 1, segments->end()));
}

}  // namespace

// The caller's path is part of the key because `self`, `super` and `crate` mean different files
// for different callers.
std::optional<fs::path> resolve_rust_module_path(const fs::path& caller_file, std::string_view module_path) {
  return memoized_path(&ProbeCache::rust_modules, caller_file.native(), module_path,
                       [&] { return resolve_rust_module_path_uncached(caller_file, module_path); });
}

std::optional<fs::path> find_cargo_package_dir(const fs::path& path) {
  fs::path start = path;
  if (regular_file_at(path)) {
    if (!path.has_parent_path()) return std::nullopt;
    start = path.parent_path();
  }
  auto dir = first_ancestor(start, [](const fs::path& d) { return regular_file_at(d / "Cargo.toml"); });
  if (!dir) return std::nullopt;
  return canonical_or_self(*dir);
}

// Made canonical first, so that different spellings of one directory share a cache entry.
std::optional<CargoPackageInfo> read_cargo_package_info(const fs::path& package_dir) {
  return manifest_facts(canonical_or_self(package_dir)).package;
}

CrateMap workspace_crate_map(const fs::path& root) { return *shared_crate_map(root); }

// Modules are searched beside the root file, not always in src: with `path = "lib/core.rs"` the
// directory is lib.
std::optional<CrateRoot> lib_crate_root(const CargoPackageInfo& package) {
  if (!package.lib_root || !package.lib_root->has_parent_path()) return std::nullopt;
  return CrateRoot{package.lib_root->parent_path(), *package.lib_root};
}

std::optional<CrateRoot> main_crate_root(const CargoPackageInfo& package) {
  if (!package.main_root || !package.main_root->has_parent_path()) return std::nullopt;
  return CrateRoot{package.main_root->parent_path(), *package.main_root};
}

// In a package with both roots, only the main file itself belongs to the binary; src/util.rs is
// counted to the library, so a bare `crate` there gives the library's root file.
std::optional<CrateRoot> crate_root_for_file(const fs::path& file, const CargoPackageInfo& package) {
  const fs::path canonical = canonical_or_self(file);
  if (package.main_root && *package.main_root == canonical) return main_crate_root(package);
  if (auto lib = lib_crate_root(package)) return lib;
  return main_crate_root(package);
}

// Gives the module names from the crate root down: src/a/b.rs is {a, b}, src/a/mod.rs is {a} and
// src/lib.rs is empty. A file outside crate_dir has none.
std::optional<std::vector<std::string>> module_path_of_file(const fs::path& crate_dir, const fs::path& file) {
  auto rel = paths::relative_below(canonical_or_self(file), canonical_or_self(crate_dir));
  if (!rel) return std::nullopt;
  std::vector<std::string> components;
  for (const fs::path& part : *rel) {
    std::string name = part.string();
    if (!text::is_valid_utf8(name)) return std::nullopt;
    components.push_back(std::move(name));
  }
  if (components.empty()) return std::nullopt;
  std::string& last = components.back();
  if (last == "lib.rs" || last == "main.rs") return std::vector<std::string>{};
  if (last == "mod.rs") {
    components.pop_back();
    return components;
  }
  if (std::size_t dot = last.rfind('.'); dot != std::string::npos && dot != 0) last.resize(dot);
  return components;
}

// For {a, b} tries a/b.rs, then a/b/mod.rs below the root's directory. Only files are probed, so a
// module written inline in its parent yields none.
std::optional<fs::path> module_file_for_path(const CrateRoot& root, const std::vector<std::string>& segments) {
  if (segments.empty()) return root.root_file;
  fs::path base = root.dir;
  for (const std::string& segment : segments) base /= segment;
  fs::path file = base;
  // Appends to the last name; `/=` would make ".rs" a component of its own.
  file += ".rs";
  if (regular_file_at(file)) return canonical_or_self(file);
  fs::path mod = base / "mod.rs";
  if (regular_file_at(mod)) return canonical_or_self(mod);
  return std::nullopt;
}

}  // namespace qor::callgraph
