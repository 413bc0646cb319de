// Rust module paths resolved to files over a small Cargo workspace: crate-relative, self- and
// super-relative and crate-name paths, crate names and library roots from the manifests, the
// caches' staleness until cleared, and the crate map of a real workspace against cargo's own.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "callgraph/cargo_packages.h"
#include "callgraph/toml_file.h"
#include "storage_test_support.h"
#include "support/process.h"

namespace qor::callgraph {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::touch;
using test::write_file;

void clear_caches() {
  CargoPackageCache::instance().clear();
  CargoWorkspaceCache::instance().clear();
}

void write_manifest(const fs::path& dir, const std::string& text) {
  fs::create_directories(dir);
  write_file(dir / "Cargo.toml", text);
}

// ws/                      [workspace] members = ["crates/*", "app"]
//   crates/core/           package my-crate: src/lib.rs (with an inline module), a/mod.rs, a/b.rs,
//                          a/x.rs, a/b/x.rs, c/d/mod.rs, x.rs, tests/t.rs
//   crates/libpath/        package lp, lib.path = "lib/root.rs"; lib/m.rs, and a decoy src/m.rs
//   crates/named/          package named-pkg, lib.name = "mc"; src/z.rs
//   crates/binonly/        package binonly with src/main.rs only
//   crates/notes/          no Cargo.toml
//   app/                   package app, lib.path = "lib/lib.rs"; lib/a.rs, src/main.rs, src/a.rs,
//                          src/other.rs
// solo/                    package solo-pkg outside any workspace: src/lib.rs, src/main.rs, src/k.rs
class CargoFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    clear_caches();
    const fs::path ws = dir_ / "ws";
    write_manifest(ws, "[workspace]\nmembers = [\"crates/*\", \" app \", 7, \"\"]\n");
    const fs::path core = ws / "crates/core";
    write_manifest(core, "[package]\nname = \"my-crate\"\nversion = \"0.1.0\"\n");
    touch(core / "src/lib.rs");
    write_file(core / "src/lib.rs", "mod inline_mod { fn f() {} }\n");
    for (const char* f : {"src/a/mod.rs", "src/a/b.rs", "src/a/x.rs", "src/a/b/x.rs", "src/c/d/mod.rs", "src/x.rs",
                          "tests/t.rs"})
      touch(core / f);
    const fs::path libpath = ws / "crates/libpath";
    write_manifest(libpath, "[package]\nname = \"lp\"\n[lib]\npath = \"lib/root.rs\"\n");
    for (const char* f : {"lib/root.rs", "lib/m.rs", "src/m.rs"}) touch(libpath / f);
    const fs::path named = ws / "crates/named";
    write_manifest(named, "[package]\nname = \"named-pkg\"\n[lib]\nname = \"mc\"\n");
    for (const char* f : {"src/lib.rs", "src/z.rs"}) touch(named / f);
    write_manifest(ws / "crates/binonly", "[package]\nname = \"binonly\"\n");
    touch(ws / "crates/binonly/src/main.rs");
    touch(ws / "crates/notes/readme.rs");
    const fs::path app = ws / "app";
    write_manifest(app, "[package]\nname = \"app\"\n[lib]\npath = \"lib/lib.rs\"\n");
    for (const char* f : {"lib/lib.rs", "lib/a.rs", "src/main.rs", "src/a.rs", "src/other.rs"}) touch(app / f);
    const fs::path solo = dir_ / "solo";
    write_manifest(solo, "[package]\nname = \"solo-pkg\"\n");
    for (const char* f : {"src/lib.rs", "src/main.rs", "src/k.rs"}) touch(solo / f);
  }
  void TearDown() override { clear_caches(); }

  TempDir dir_;
};

struct ModuleCase {
  const char* caller;    // relative to the fixture
  const char* path;      // module path as written
  const char* expected;  // relative file, or null for none
};

TEST_F(CargoFixture, ResolvesModulePaths) {
  const std::vector<ModuleCase> cases = {
      {"ws/crates/core/src/lib.rs", "crate::a::b", "ws/crates/core/src/a/b.rs"},
      {"ws/crates/core/src/lib.rs", "crate::c::d", "ws/crates/core/src/c/d/mod.rs"},
      {"ws/crates/core/src/a/b.rs", "crate", "ws/crates/core/src/lib.rs"},
      {"ws/crates/core/src/a/b.rs", "self::x", "ws/crates/core/src/a/b/x.rs"},
      {"ws/crates/core/src/a/mod.rs", "self::x", "ws/crates/core/src/a/x.rs"},
      {"ws/crates/core/src/a/b.rs", "super::x", "ws/crates/core/src/a/x.rs"},
      {"ws/crates/core/src/lib.rs", "super::x", "ws/crates/core/src/x.rs"},
      {"ws/crates/core/src/a/b.rs", "self", "ws/crates/core/src/a/b.rs"},
      {"ws/crates/core/src/a/b.rs", "super::super::x", nullptr},
      {"ws/crates/core/src/lib.rs", "crate::inline_mod", nullptr},
      {"ws/crates/core/src/lib.rs", "crate::missing", nullptr},
      // A test file lies outside the library's directory: only crate:: paths lead anywhere.
      {"ws/crates/core/tests/t.rs", "crate::a", "ws/crates/core/src/a/mod.rs"},
      {"ws/crates/core/tests/t.rs", "self::a", nullptr},
      {"ws/crates/core/tests/t.rs", "super::a", nullptr},
      {"ws/crates/libpath/lib/root.rs", "crate::m", "ws/crates/libpath/lib/m.rs"},
      // The main root resolves below its own directory, every other file below the library's.
      {"ws/app/src/main.rs", "crate::a", "ws/app/src/a.rs"},
      {"ws/app/src/other.rs", "crate::a", "ws/app/lib/a.rs"},
      {"ws/app/src/main.rs", "my_crate::a::b", "ws/crates/core/src/a/b.rs"},
      {"ws/app/src/main.rs", "my_crate", "ws/crates/core/src/lib.rs"},
      {"ws/app/src/main.rs", "my-crate::a", nullptr},
      {"ws/app/src/main.rs", "mc::z", "ws/crates/named/src/z.rs"},
      {"ws/app/src/main.rs", "named_pkg::z", nullptr},
      {"ws/app/src/main.rs", "binonly", nullptr},
      {"ws/app/src/main.rs", "app::a", "ws/app/lib/a.rs"},
      {"ws/crates/core/src/a/b.rs", "lp::m", "ws/crates/libpath/lib/m.rs"},
      {"solo/src/main.rs", "solo_pkg::k", "solo/src/k.rs"},
      {"solo/src/main.rs", "my_crate::a", nullptr},
      {"ws/app/src/main.rs", "crate::{a}", nullptr},
  };
  // Without a probe scope, then twice inside one: the scope's answers are the file system's.
  for (int run = 0; run < 2; ++run) {
    std::optional<ProbeCache> probes;
    std::optional<ProbeScope> scope;
    if (run > 0) scope.emplace(probes.emplace());
    for (int ask = 0; ask <= run; ++ask) {
      for (const auto& c : cases) {
        auto got = resolve_rust_module_path(dir_ / c.caller, c.path);
        if (c.expected)
          EXPECT_EQ(got, std::optional<fs::path>(dir_ / c.expected)) << c.caller << " " << c.path << " run " << run;
        else
          EXPECT_EQ(got, std::nullopt) << c.caller << " " << c.path << " run " << run;
      }
    }
  }
}

TEST_F(CargoFixture, ManifestReads) {
  const fs::path caller = dir_ / "ws/app/src/main.rs";
  for (const char* path : {"std::collections::HashMap", "core::mem", "alloc::vec", "std"}) {
    const std::size_t reads = toml_file_reads();
    EXPECT_EQ(resolve_rust_module_path(caller, path), std::nullopt) << path;
    EXPECT_EQ(toml_file_reads(), reads) << path;
  }
  // Once the caches are warm, no resolution parses a manifest again, the walk up to the
  // workspace root included.
  ASSERT_TRUE(resolve_rust_module_path(caller, "my_crate::a::b").has_value());
  ASSERT_TRUE(resolve_rust_module_path(caller, "crate::a").has_value());
  const std::size_t reads = toml_file_reads();
  for (const char* path : {"my_crate::a::b", "mc::z", "unknown::x", "crate::a", "self::a", "super::a"})
    resolve_rust_module_path(caller, path);
  EXPECT_EQ(toml_file_reads(), reads);
}

TEST_F(CargoFixture, CrateMapHoldsLibrariesOnly) {
  const fs::path ws = dir_ / "ws";
  CrateMap map = workspace_crate_map(ws);
  std::vector<std::string> names;
  for (const auto& [name, package] : map) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"app", "lp", "mc", "my_crate"}));
  EXPECT_EQ(map["lp"].lib_root, std::optional<fs::path>(ws / "crates/libpath/lib/root.rs"));
  EXPECT_EQ(map["lp"].main_root, std::nullopt);
  EXPECT_EQ(map["app"].main_root, std::optional<fs::path>(ws / "app/src/main.rs"));

  // A member with the name of the root package gives way to the root.
  clear_caches();
  write_manifest(dir_ / "ws2", "[package]\nname = \"same\"\n[workspace]\nmembers = [\"m\"]\n");
  touch(dir_ / "ws2/src/lib.rs");
  write_manifest(dir_ / "ws2/m", "[package]\nname = \"same\"\n");
  touch(dir_ / "ws2/m/src/lib.rs");
  EXPECT_EQ(workspace_crate_map(dir_ / "ws2")["same"].lib_root, std::optional<fs::path>(dir_ / "ws2/src/lib.rs"));
}

struct GlobCase {
  const char* members;
  std::vector<std::string> crates;
};

TEST_F(CargoFixture, MemberGlobs) {
  for (const char* d : {"g/crates/one", "g/crates/.hidden", "g/nested/deep/two", "g/crates/three"}) {
    std::string name = fs::path(d).filename().string();
    if (name.starts_with('.')) name.erase(0, 1);
    write_manifest(dir_ / d, "[package]\nname = \"" + name + "\"\n");
    touch(dir_ / d / "src/lib.rs");
  }
  const std::vector<GlobCase> cases = {
      {"[\"crates/*\"]", {"hidden", "one", "three"}},
      {"[\"crates/[ot]*\"]", {"one", "three"}},
      {"[\"crates/?ne\"]", {"one"}},
      {"[\"**/two\"]", {"two"}},
      {"[\"crates/[o\"]", {}},
      {"[\"crates/a**\"]", {}},
      {"[\"crates/one\", \"crates/../crates/one\"]", {"one"}},
      {"[]", {}},
  };
  for (const auto& c : cases) {
    clear_caches();
    write_manifest(dir_ / "g", std::string("[workspace]\nmembers = ") + c.members + "\n");
    std::vector<std::string> names;
    for (const auto& [name, package] : workspace_crate_map(dir_ / "g")) names.push_back(name);
    EXPECT_EQ(names, c.crates) << c.members;
  }
}

TEST_F(CargoFixture, CachedMissesStayUntilCleared) {
  const fs::path late = dir_ / "late";
  fs::create_directories(late / "src");
  touch(late / "src/lib.rs");
  EXPECT_EQ(read_cargo_package_info(late), std::nullopt);
  write_manifest(late, "[package]\nname = \"late\"\n");
  EXPECT_EQ(read_cargo_package_info(late), std::nullopt);
  CargoPackageCache::instance().clear();
  ASSERT_TRUE(read_cargo_package_info(late).has_value());
  EXPECT_EQ(read_cargo_package_info(late)->crate_name, "late");

  // A workspace member added after the map was built is unseen until both caches are cleared.
  const fs::path ws = dir_ / "ws";
  ASSERT_FALSE(workspace_crate_map(ws).contains("added"));
  write_manifest(ws / "crates/added", "[package]\nname = \"added\"\n");
  touch(ws / "crates/added/src/lib.rs");
  EXPECT_FALSE(workspace_crate_map(ws).contains("added"));
  EXPECT_EQ(resolve_rust_module_path(ws / "app/src/main.rs", "added"), std::nullopt);
  CargoWorkspaceCache::instance().clear();
  EXPECT_TRUE(workspace_crate_map(ws).contains("added"));
}

TEST_F(CargoFixture, UnreadableManifestsGiveNothing) {
  const std::vector<std::string> manifests = {
      "[package\nname = \"broken\"\n",   // not TOML
      "[package]\nname = 7\n",           // name not a string
      "package = \"flat\"\n",            // package not a table
      "[lib]\nname = \"only_lib\"\n",    // no package at all
      "[package]\nname = \"\xff\"\n",    // not UTF-8
  };
  for (std::size_t i = 0; i < manifests.size(); ++i) {
    const fs::path pkg = dir_ / ("bad" + std::to_string(i));
    write_manifest(pkg, manifests[i]);
    touch(pkg / "src/lib.rs");
    touch(pkg / "src/a.rs");
    EXPECT_EQ(read_cargo_package_info(pkg), std::nullopt) << manifests[i];
    EXPECT_EQ(resolve_rust_module_path(pkg / "src/lib.rs", "crate::a"), std::nullopt) << manifests[i];
  }
}

TEST(ModulePathOfFile, Table) {
  struct Case {
    const char* file;
    std::optional<std::vector<std::string>> expected;
  };
  TempDir dir;
  for (const char* f : {"src/lib.rs", "src/a/main.rs", "src/a/mod.rs", "src/a/b.rs", "src/.hidden", "src/x.y.rs",
                        "other.rs"})
    touch(dir / f);
  const std::vector<Case> cases = {
      {"src/lib.rs", std::vector<std::string>{}},
      {"src/a/main.rs", std::vector<std::string>{}},
      {"src/a/mod.rs", std::vector<std::string>{"a"}},
      {"src/a/b.rs", std::vector<std::string>{"a", "b"}},
      {"src/.hidden", std::vector<std::string>{".hidden"}},
      {"src/x.y.rs", std::vector<std::string>{"x.y"}},
      {"src", std::nullopt},
      {"other.rs", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(module_path_of_file(dir / "src", dir / c.file), c.expected) << c.file;
}

// The crate map of a workspace whose members glob matches real crates equals the library targets
// cargo itself reports. The crates are a fixed set the bootstrap installs (the registry holds
// whatever else the machine's package manager brought, which may change under the test), plus a
// proc-macro crate of our own: a proc-macro crate's root is a crate root like any library's, and
// paths through it (`use my_macros::helper`) resolve there, so the map holds it too.
TEST(WorkspaceCrateMap, MatchesCargoMetadata) {
  const fs::path registry = "/usr/share/cargo/registry";
  if (!fs::is_directory(registry)) GTEST_SKIP() << "needs the crates of apt's librust-*-dev packages";
  const std::vector<std::string> wanted = {"blake3",           "crossbeam-channel", "crossbeam-deque",
                                           "crossbeam-epoch",  "crossbeam-utils",   "either",
                                           "libc",             "rayon",             "rayon-core"};
  TempDir dir;
  fs::create_directories(dir / "crates");
  std::set<std::string> linked;
  std::vector<fs::path> entries(fs::directory_iterator(registry), fs::directory_iterator{});
  std::sort(entries.begin(), entries.end());
  for (const fs::path& entry : entries) {
    const std::string folder = entry.filename().string();
    const auto dash = folder.rfind('-');
    if (dash == std::string::npos || !fs::exists(entry / "Cargo.toml")) continue;
    const std::string name = folder.substr(0, dash);
    if (std::find(wanted.begin(), wanted.end(), name) == wanted.end() || !linked.insert(name).second) continue;
    fs::create_directory_symlink(entry, dir / "crates" / folder);
  }
  ASSERT_EQ(linked.size(), wanted.size()) << "scripts/bootstrap installs these crates";
  fs::create_directories(dir / "crates/my-macros/src");
  write_file(dir / "crates/my-macros/Cargo.toml",
             "[package]\nname = \"my-macros\"\nversion = \"0.1.0\"\nedition = \"2021\"\n\n[lib]\nproc-macro = true\n");
  write_file(dir / "crates/my-macros/src/lib.rs", "pub fn helper() {}\n");
  write_file(dir / "Cargo.toml", "[workspace]\nmembers = [\"crates/*\"]\n");

  process::Options options;
  options.cwd = dir.path();
  options.timeout = std::chrono::seconds(120);
  auto run = process::run("cargo", {"metadata", "--no-deps", "--offline", "--format-version", "1"}, options);
  ASSERT_TRUE(run.has_value() && run->success()) << (run ? run->err : run.error().message);
  auto metadata = nlohmann::json::parse(run->out);
  std::map<std::string, fs::path> expected;
  for (const auto& package : metadata["packages"])
    for (const auto& target : package["targets"]) {
      const auto& kinds = target["kind"];
      const bool library = std::any_of(kinds.begin(), kinds.end(), [](const nlohmann::json& kind) {
        return kind == "lib" || kind == "rlib" || kind == "proc-macro";
      });
      if (library) expected[target["name"].get<std::string>()] = fs::canonical(target["src_path"].get<std::string>());
    }
  ASSERT_EQ(expected.size(), wanted.size() + 1);
  ASSERT_TRUE(expected.contains("my_macros"));

  clear_caches();
  std::map<std::string, fs::path> got;
  for (const auto& [name, package] : workspace_crate_map(dir.path())) got[name] = *package.lib_root;
  EXPECT_EQ(got, expected);
  clear_caches();
}

}  // namespace
}  // namespace qor::callgraph
