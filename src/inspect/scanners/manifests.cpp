// The manifest half of the scanners' shared helpers: which package directories a project's
// Cargo.toml and package.json files define. Apart from shared.cpp because it reads TOML.
#include <nlohmann/json.hpp>

#include <algorithm>

#include "callgraph/entry_points.h"
#include "callgraph/toml_file.h"
#include "inspect/scanners/shared.h"
#include "support/fs_atomic.h"
#include "support/paths.h"
#include "support/text.h"

namespace qor::inspect::scanners {
namespace fs = std::filesystem;

namespace {

// None keeps the manifest's directory out of both lists, which is different from a package known
// to have no entry points.
enum class PackageKind { None, WithEntryPoints, WithoutEntryPoints };

PackageKind cargo_package_kind(const fs::path& manifest) {
  const std::optional<toml::table> doc = callgraph::read_toml_file(manifest);
  // A workspace-only manifest defines no package directory.
  if (!doc || !doc->contains("package") || !doc->get("package")->is_table()) return PackageKind::None;
  // Targets are not looked at: a [package] table is enough. WithoutEntryPoints therefore comes
  // from package.json alone.
  return PackageKind::WithEntryPoints;
}

PackageKind npm_package_kind(const fs::path& manifest) {
  auto bytes = fs_atomic::read_file(manifest);
  if (!bytes || !text::is_valid_utf8(*bytes)) return PackageKind::None;
  const nlohmann::json doc = nlohmann::json::parse(*bytes, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return PackageKind::None;
  // Valid JSON of another shape, such as [], still marks a package without entry points, whereas
  // an unreadable, non-UTF-8 or unparsable file gives None.
  if (!doc.is_object()) return PackageKind::WithoutEntryPoints;
  // Only the key's presence counts, so "main": null is an entry point too.
  for (const char* key : {"main", "module", "types", "typings", "exports", "bin"}) {
    if (doc.contains(key)) return PackageKind::WithEntryPoints;
  }
  return PackageKind::WithoutEntryPoints;
}

// Equal lengths fall back to text order, which makes the result independent of the input order:
// crates/b, packages/app, crates/a becomes packages/app, crates/a, crates/b.
void sort_longest_first(std::vector<std::string>& dirs) {
  std::sort(dirs.begin(), dirs.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() > b.size() : a < b;
  });
}

}  // namespace

std::vector<fs::path> find_manifests(const fs::path& root) {
  callgraph::ManifestFiles found = callgraph::find_manifest_files(paths::canonical_or_same(root));
  std::vector<fs::path> out = std::move(found.cargo_manifests);
  out.insert(out.end(), std::make_move_iterator(found.package_manifests.begin()),
             std::make_move_iterator(found.package_manifests.end()));
  // unique drops only adjacent equals, so it needs the sort before it; the sort also gives callers
  // a fixed order across both manifest kinds.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

ManifestEntryPoints manifest_entry_points(const fs::path& root_in) {
  const fs::path root = paths::canonical_or_same(root_in);
  ManifestEntryPoints out;
  for (const fs::path& manifest : find_manifests(root)) {
    if (!manifest.has_parent_path()) continue;
    const std::string dir = relative_path(root, manifest.parent_path());
    // longest_dir_match could match an empty directory only to an empty path or to one that begins
    // with a slash, so it would be of no use in the lists.
    if (dir.empty()) continue;
    const fs::path name = manifest.filename();
    PackageKind kind = PackageKind::None;
    if (name == "Cargo.toml") {
      kind = cargo_package_kind(manifest);
    } else if (name == "package.json") {
      kind = npm_package_kind(manifest);
    }
    // A directory holding both a Cargo.toml package and a package.json without entry keys lands in
    // both lists. item_priority then sees a tie and ranks its files as Primary.
    if (kind == PackageKind::WithEntryPoints) out.entry_point_dirs.push_back(dir);
    if (kind == PackageKind::WithoutEntryPoints) out.no_entry_point_dirs.push_back(dir);
  }
  sort_longest_first(out.entry_point_dirs);
  sort_longest_first(out.no_entry_point_dirs);
  return out;
}

}  // namespace qor::inspect::scanners
