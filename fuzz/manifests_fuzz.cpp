// The manifests of module resolution: the first input byte names the manifest (the workspace's
// package.json, a member's package.json, tsconfig.json, pnpm-workspace.yaml, the workspace's
// Cargo.toml, a member's Cargo.toml), then come its content and, after a NUL, the specifier or
// Rust module path to resolve. Whatever the manifest holds, resolution answers an existing
// regular file or nothing, and a second resolution after the caches were cleared answers the same.
// With the first byte's top bit set, the call graph's entry points are read from the same
// manifests too (a walk of the whole tree, so only then), and each is an existing file.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "callgraph/cargo_packages.h"
#include "callgraph/entry_points.h"
#include "callgraph/fs_probe.h"
#include "callgraph/resolve_js_import.h"
#include "fuzz_support.h"

namespace {

namespace callgraph = qor::callgraph;
namespace fs = std::filesystem;
using qor::fuzz::require;

struct Manifest {
  const char* path;
  const char* normal;  // what the tree holds when this manifest is not the one fuzzed
};

// An npm workspace with two packages and path mapping, beside a Cargo workspace with one member.
constexpr std::array<Manifest, 6> kManifests = {{
    {"package.json", R"({"name":"root","workspaces":["packages/*"]})"},
    {"packages/lib/package.json", R"({"name":"@s/lib","exports":{".":"./dist/index.js","./util":"./src/util.ts"}})"},
    {"tsconfig.json", R"({"compilerOptions":{"baseUrl":".","paths":{"@app/*":["packages/app/src/*"]}}})"},
    {"pnpm-workspace.yaml", "packages:\n  - 'packages/*'\n"},
    {"Cargo.toml", "[workspace]\nmembers = [\"crates/*\"]\n"},
    {"crates/core/Cargo.toml", "[package]\nname = \"core-lib\"\n[lib]\npath = \"src/lib.rs\"\n"},
}};

constexpr std::array<const char*, 7> kSources = {
    "packages/app/package.json", "packages/app/src/main.ts", "packages/lib/src/index.ts", "packages/lib/src/util.ts",
    "crates/core/src/lib.rs",    "crates/core/src/net/mod.rs", "crates/core/src/io.rs"};

const qor::test::TempDir& tree() {
  static const qor::test::TempDir dir;
  static const bool laid = [] {
    for (const char* source : kSources) {
      const bool manifest = fs::path(source).filename() == "package.json";
      qor::fuzz::write_below(dir, source, manifest ? R"({"name":"app"})" : "");
    }
    for (const Manifest& m : kManifests) qor::fuzz::write_below(dir, m.path, m.normal);
    return true;
  }();
  (void)laid;
  return dir;
}

void clear_caches() {
  callgraph::WorkspacePackageCache::instance().clear();
  callgraph::CargoPackageCache::instance().clear();
  callgraph::CargoWorkspaceCache::instance().clear();
}

void require_file(const std::optional<fs::path>& found, const char* what) {
  require(!found || callgraph::regular_file_at(*found), what);
}

// Every road through the manifests, twice, with the caches emptied in between.
void resolve_everything(const fs::path& root, std::string_view specifier, bool entry_points) {
  std::optional<fs::path> first[3];
  for (int round = 0; round < 2; ++round) {
    clear_caches();
    const std::optional<fs::path> answers[3] = {
        callgraph::resolve_js_import(root / "packages/app/src", specifier),
        callgraph::resolve_rust_module_path(root / "crates/core/src/lib.rs", specifier),
        callgraph::resolve_rust_module_path(root / "crates/core/src/io.rs", specifier),
    };
    for (const auto& answer : answers) require_file(answer, "resolution answers an existing regular file");
    for (int i = 0; i < 3; ++i) {
      if (round == 0) first[i] = answers[i];
      else require(answers[i] == first[i], "resolution answers the same from cold caches");
    }
  }
  for (const auto& [name, package] : callgraph::workspace_crate_map(root)) {
    require_file(package.lib_root, "a crate's library root is a regular file");
  }
  (void)callgraph::pnpm_workspace_packages(root);
  if (!entry_points) return;
  for (const auto& file : callgraph::collect_entry_point_files(root).entry_files) {
    require(callgraph::regular_file_at(file), "an entry point is an existing regular file");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& dir = tree();
  if (size == 0) return 0;
  const Manifest& manifest = kManifests[(data[0] & 0x7F) % kManifests.size()];
  std::string_view rest = qor::fuzz::as_text(data + 1, size - 1);
  const std::string_view content = qor::fuzz::next_part(rest);
  qor::fuzz::write_below(dir, manifest.path, content);
  resolve_everything(dir.path(), rest, (data[0] & 0x80) != 0);
  qor::fuzz::write_below(dir, manifest.path, manifest.normal);
  return 0;
}
