// What the inspection scanners share: the one display form of a path in their reports, the test
// that keeps fixtures out of them, the project's package manifests and the package directories
// they define, the priority order of report items with the cap on their number, the samples of a
// report summary and the reader of a contribution's type-reference names.
//
// Every function here is a pure function of its arguments and the file system: no state, no lock,
// no error reported (a failure falls back to a fixed answer). Safe from any thread, many at once.
// Manifests are read afresh on every call; nothing is cached.
#pragma once

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qor::inspect::scanners {

// The package directories of a project, as display paths. Neither list holds the empty path (a
// manifest in the root itself defines no package directory). Each is sorted longer first, equal
// lengths in byte order, and keeps duplicates: a directory with a qualifying Cargo.toml and a
// qualifying package.json is listed twice, and a directory may be in both lists.
struct ManifestEntryPoints {
  // A Cargo.toml whose top-level "package" is a table, or a package.json object with one of the
  // keys "main", "module", "exports", "bin" (any value, null included).
  std::vector<std::string> entry_point_dirs;
  // A package.json that parses but is no object, or an object with none of those keys.
  std::vector<std::string> no_entry_point_dirs;

  friend bool operator==(const ManifestEntryPoints&, const ManifestEntryPoints&) = default;
};

// How a report item ranks; reports list items in ascending order of their class.
enum class ItemPriority : std::uint8_t {
  Primary = 0,        // ordinary code
  TestOrFixture = 1,  // tests, fixtures and their data
  Auxiliary = 2,      // tooling: packages without entry points, scripts and benchmarks outside packages
};

// How many items a capped report keeps, and how many samples its summary carries.
inline constexpr std::size_t kItemCap = 100;
inline constexpr std::size_t kSampleCount = 3;

// `path` relative to `root`, '/' as the only separator: both canonicalised (each as given when that
// fails), the root's components removed from the front (the root itself gives ""); a path outside
// the root stays whole. Bytes that are not UTF-8 become U+FFFD.
std::string relative_path(const std::filesystem::path& root, const std::filesystem::path& path);

// The same for a root and a path already canonical.
std::string relative_canonical_path(const std::filesystem::path& canonical_root,
                                    const std::filesystem::path& canonical_path);

// The display path of each path of the set.
std::set<std::string> relative_paths(const std::set<std::filesystem::path>& paths, const std::filesystem::path& root);

// True when a '/'- or '\'-separated piece of the path (the file name too) is exactly one of
// "corpora", "fixtures", "testdata", "test-data", "__mocks__", "__fixtures__", "__snapshots__".
bool is_fixture_path(std::string_view path);

// True when a piece of the path is "test", "tests" or "__tests__", or the file name is a test's
// (x.test.ts, x.spec.js, x_test.go, x_test.rs, test_x.py).
bool is_test_path(std::string_view path);

// Every regular file named "Cargo.toml" or "package.json" that the entry-point walk finds below
// the canonicalised root (callgraph::find_manifest_files), absolute, in path order (component by
// component) without duplicates.
std::vector<std::filesystem::path> find_manifests(const std::filesystem::path& root);

// The package directories that the manifests of find_manifests define. A manifest that cannot be
// read, is not UTF-8 or does not parse counts for nothing.
ManifestEntryPoints manifest_entry_points(const std::filesystem::path& root);

// The class of a report item, from its "file" member (a display path; anything but a string
// counts as ""). Test and fixture names and directories rank first; then the nearest enclosing
// package directory decides; outside every package, bench/scripts/examples/benchmark(s)
// directories are auxiliary.
ItemPriority item_priority(const ManifestEntryPoints& entry_points, const nlohmann::json& item);

// The greatest length in bytes among the directories that are `path` itself or a '/'-bounded
// prefix of it; none when no directory matches (packages/core does not hold packages/core-utils).
std::optional<std::size_t> longest_dir_match(const std::vector<std::string>& dirs, std::string_view path);

// The items sorted stably by item_priority; with `cap`, at most kItemCap of them remain.
std::vector<nlohmann::json> sort_and_cap_items(std::vector<nlohmann::json> items,
                                               const ManifestEntryPoints& entry_points, bool cap);

// sort_and_cap_items for findings still in a scanner's own form: the class taken once per run of
// findings of one file, and JSON built only for the items kept (a large project has tens of
// thousands of findings and shows a hundred). `file_of(f)` is a finding's display path (a view of
// the same text for the findings of one file, which stand together); `item_of(f)` makes its item.
template <class Finding, class FileOf, class ItemOf>
std::vector<nlohmann::json> sort_and_cap_findings(const std::vector<Finding>& findings,
                                                  const ManifestEntryPoints& entry_points, bool cap, FileOf file_of,
                                                  ItemOf item_of) {
  std::array<std::vector<const Finding*>, 3> classes;
  const char* last = nullptr;
  std::size_t cls = 0;
  for (const Finding& f : findings) {
    const std::string_view file = file_of(f);
    if (file.data() != last) {
      last = file.data();
      cls = static_cast<std::size_t>(item_priority(entry_points, nlohmann::json{{"file", file}}));
    }
    classes[cls].push_back(&f);
  }
  const std::size_t keep = cap ? std::min(findings.size(), kItemCap) : findings.size();
  std::vector<nlohmann::json> items;
  items.reserve(keep);
  for (const auto& members : classes) {
    for (const Finding* f : members) {
      if (items.size() == keep) return items;
      items.push_back(item_of(*f));
    }
  }
  return items;
}

// The first kSampleCount items as {"file", "symbol"} objects (a member that is not a string reads
// as ""), as a JSON array.
nlohmann::json sample_items(const std::vector<nlohmann::json>& items);

// Whether a path names a TypeScript declaration file (.d.ts, .d.mts, .d.cts): it describes code
// shipped beside it, so nothing it declares is code to delete, and no liveness finding is made in it.
bool is_declaration_file(std::string_view path);

// The display name of a file's language by its extension (ASCII case ignored): "typescript",
// "rust", ...; "unknown" for a name without one (Makefile, .bashrc, "a.") and for extensions the
// table does not list (yaml, toml, css). Findings are counted by language under these names.
std::string_view language_for_path(std::string_view path);

// The trimmed, non-empty strings of a contribution's "type_ref_names" array; empty when the value
// is no object or has no such array.
std::set<std::string> read_type_ref_names(const nlohmann::json& contribution);

// The contribution with "type_ref_names" set to `names` in order, or removed when `names` is
// empty; a value that is no object comes back unchanged.
nlohmann::json write_type_ref_names(nlohmann::json contribution, const std::set<std::string>& names);

}  // namespace qor::inspect::scanners
