// The scanners' shared helpers: display paths, the fixture test, manifests and the package
// directories they define, item classes, sorting with the cap, samples and type-reference names.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "inspect/scanners/shared.h"
#include "storage_test_support.h"

namespace qor::inspect::scanners {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::TempDir;

using test::make_tree;

// Each row gives a root, a path and the text to show for it. The rows cover the root itself, which
// shows as an empty string, paths inside and outside it, and symbolic links on either side.
TEST(ScannerDisplayPath, RelativeToTheCanonicalRoot) {
  TempDir dir;
  const fs::path root = dir / "p";
  make_tree(root, {"src/a.ts", "back\\slash.ts"});
  make_tree(dir.path(), {"pb/x.ts"});
  // The link sits beside the real root, so dir/link/src/a.ts and root/src/a.ts are one file. Both
  // must show as src/a.ts, whether the link is in the root argument or in the path.
  fs::create_directory_symlink(root, dir / "link");
  struct Case {
    fs::path root, path;
    std::string shown;
  };
  // A path outside the root keeps its full text instead of gaining "../" steps. The backslash in
  // back\slash.ts is part of one file name here, yet it is shown as a forward slash, so shown
  // paths have a single separator.
  const std::vector<Case> cases = {
      {root, root / "src/a.ts", "src/a.ts"},
      {root, root, ""},
      {root, root / "src", "src"},
      // The root is compared by whole components: /p is no prefix of /pb.
      {root, dir / "pb/x.ts", (dir / "pb/x.ts").string()},
      {dir / "link", root / "src/a.ts", "src/a.ts"},
      {root, dir / "link/src/a.ts", "src/a.ts"},
      {root, root / "back\\slash.ts", "back/slash.ts"},
      // What cannot be canonicalised is taken as given.
      {root, root / "gone/x.ts", "gone/x.ts"},
      {root, "rel/x.ts", "rel/x.ts"},
  };
  for (const Case& c : cases) EXPECT_EQ(relative_path(c.root, c.path), c.shown) << c.path;
  // Three inputs give two entries: the real path and the linked one merge into src/a.ts because
  // the result is a set, and the root adds the empty string.
  EXPECT_EQ(relative_paths({root / "src/a.ts", dir / "link/src/a.ts", root}, root),
            (std::set<std::string>{"", "src/a.ts"}));
}

// A directory name counts only as a whole path component in its exact case. So fixtures matches,
// while fixture, Fixtures and myfixtures do not.
TEST(ScannerFixturePath, WholePiecesCaseSensitive) {
  struct Case {
    const char* path;
    bool fixture;
  };
  // Backslashes split components as slashes do, and a lone component such as "corpora" is enough
  // without a file below it. The empty path has no component to match.
  for (const Case& c : std::vector<Case>{{"pkg/__snapshots__/a.snap", true},
                                          {"testdata/x.go", true},
                                          {"a\\fixtures\\b.ts", true},
                                          {"corpora", true},
                                          {"x/test-data/y", true},
                                          {"src/__mocks__/m.ts", true},
                                          {"fixture/a.ts", false},
                                          {"Fixtures/a.ts", false},
                                          {"myfixtures/a.ts", false},
                                          {"", false}}) {
    EXPECT_EQ(is_fixture_path(c.path), c.fixture) << c.path;
  }
}

TEST(ScannerManifests, FoundInTheRootAndNestedOutsideSkippedDirectories) {
  TempDir dir;
  const fs::path root = dir / "p";
  // In each entry the text before the first "=" is the path and the rest is the content, which may
  // itself contain "=". The manifests under node_modules, target and build must be skipped, and
  // package.json.bak must not pass for a manifest.
  make_tree(root, {"package.json={}", "Cargo.toml=[workspace]\n", "crates/a/Cargo.toml=[package]\n",
                   "web/package.json={}", "node_modules/x/package.json={}", "target/Cargo.toml=",
                   "build/package.json={}", "web/src/package.json.bak={}"});
  // The order is part of the contract, since whole vectors are compared. Paths sort by byte, so
  // the capital C puts Cargo.toml ahead of crates, with package.json and web after them.
  const std::vector<fs::path> expected = {root / "Cargo.toml", root / "crates/a/Cargo.toml", root / "package.json",
                                          root / "web/package.json"};
  EXPECT_EQ(find_manifests(root), expected);
  // Through a link the paths are those of the canonical root.
  fs::create_directory_symlink(root, dir / "link");
  EXPECT_EQ(find_manifests(dir / "link"), expected);
  // A root that does not exist gives an empty list rather than an exception.
  EXPECT_TRUE(find_manifests(dir / "missing").empty());
}

// The first expected list holds directories whose manifest declares an entry point, the second
// those whose manifest parses but declares none. A manifest that cannot be read as JSON or TOML
// puts its directory in neither, and so does one lying directly in the root.
TEST(ScannerManifests, PackageDirectoriesByWhatTheirManifestsDeclare) {
  struct Case {
    const char* label;
    std::vector<std::string> files;
    ManifestEntryPoints expected;
  };
  // For package.json the presence of a key decides, not its value: "main": null counts, and so
  // does "module": 1. For Cargo.toml, package has to be a table, written as a section or inline; a
  // plain string or a file with only a workspace does not count. With both manifests in one
  // directory each is judged separately, so the directory can appear twice in one list or once in
  // both.
  const std::vector<Case> cases = {
      {"root_manifest_in_neither_list", {"package.json={\"main\": \"a.js\"}", "Cargo.toml=[package]\n"}, {}},
      {"no_entry_keys", {"packages/app/package.json={\"name\": \"app\"}"}, {{}, {"packages/app"}}},
      {"main_null_counts", {"packages/app/package.json={\"main\": null}"}, {{"packages/app"}, {}}},
      {"invalid_json_nowhere", {"packages/app/package.json={\"main\": "}, {}},
      {"array_has_no_entry_points", {"packages/app/package.json=[1, 2]"}, {{}, {"packages/app"}}},
      {"not_utf8_nowhere", {"packages/app/package.json={\"main\": \"\xff\"}"}, {}},
      {"each_entry_key",
       {"a/package.json={\"module\": 1}", "b/package.json={\"exports\": {}}", "c/package.json={\"bin\": \"x\"}"},
       {{"a", "b", "c"}, {}}},
      {"cargo_workspace_only", {"ws/Cargo.toml=[workspace]\nmembers = [\"x\"]\n"}, {}},
      {"cargo_package_table", {"crates/x/Cargo.toml=[package]\nname = \"x\"\n"}, {{"crates/x"}, {}}},
      {"cargo_inline_package", {"crates/y/Cargo.toml=package = { name = \"y\" }\n"}, {{"crates/y"}, {}}},
      {"cargo_package_not_a_table", {"crates/z/Cargo.toml=package = \"z\"\n"}, {}},
      {"cargo_unparsable", {"crates/w/Cargo.toml=[package\n"}, {}},
      {"both_manifests_listed_twice",
       {"both/Cargo.toml=[package]\n", "both/package.json={\"main\": \"i.js\"}"},
       {{"both", "both"}, {}}},
      {"one_directory_in_both_lists",
       {"both/Cargo.toml=[package]\n", "both/package.json={}"},
       {{"both"}, {"both"}}},
      {"longer_first_then_byte_order",
       {"b/package.json={}", "a/package.json={}", "aa/package.json={}", "a/deep/package.json={}"},
       {{}, {"a/deep", "aa", "a", "b"}}},
  };
  for (const Case& c : cases) {
    // A fresh directory for each row keeps the manifests of one row from being found in the next.
    TempDir dir;
    make_tree(dir.path(), c.files);
    const ManifestEntryPoints got = manifest_entry_points(dir.path());
    // The vectors are compared in order. Longer directories come first and equal lengths go by
    // bytes, so a, b, aa and a/deep come back as a/deep, aa, a, b.
    EXPECT_EQ(got.entry_point_dirs, c.expected.entry_point_dirs) << c.label;
    EXPECT_EQ(got.no_entry_point_dirs, c.expected.no_entry_point_dirs) << c.label;
  }
}

// The rows show which rule wins when several apply: test and fixture names come first, then the
// package directories, and tooling directories such as scripts count only where no package claims
// the file.
TEST(ScannerItemPriority, TestsFixturesPackagesAndTooling) {
  const ManifestEntryPoints packages{{"packages"}, {"packages/tools"}};
  const ManifestEntryPoints swapped{{"packages/tools"}, {"packages"}};
  const ManifestEntryPoints core{{"packages/core"}, {}};
  const ManifestEntryPoints none;
  // Declaring scripts and benchmarks as packages with entry points lifts their files from
  // Auxiliary to Primary.
  const ManifestEntryPoints scripts_package{{"scripts", "benchmarks"}, {}};
  // The same directory in both lists matches with equal length, and the tie goes to the entry
  // points, giving Primary.
  const ManifestEntryPoints tie{{"pkg"}, {"pkg"}};
  struct Case {
    const ManifestEntryPoints* entry_points;
    const char* file;
    ItemPriority priority;
  };
  using enum ItemPriority;
  // The name patterns are tied to languages: x_test.go and x_test.rs are tests, but x_test.py is
  // not, because for Python the rows expect the test_ prefix. The prefix must begin the file name,
  // so contest_x.py stays Primary, as do attest.ts and latest.ts.
  const std::vector<Case> cases = {
      {&none, "src/a.test.ts", TestOrFixture},
      {&none, "src/a.spec.js", TestOrFixture},
      {&none, "pkg/x_test.go", TestOrFixture},
      {&none, "src/x_test.rs", TestOrFixture},
      {&none, "tests/a.py", TestOrFixture},
      {&none, "src/__tests__/a.ts", TestOrFixture},
      {&none, "test_util.py", TestOrFixture},
      {&none, "test_", TestOrFixture},
      {&none, "a/testdata/x.go", TestOrFixture},
      {&none, "src\\test\\a.java", TestOrFixture},
      {&none, "src/attest.ts", Primary},
      {&none, "latest.ts", Primary},
      {&none, "contest_x.py", Primary},
      {&none, "test", TestOrFixture},
      {&none, "_test.go", TestOrFixture},
      {&none, "x_test.py", Primary},
      {&packages, "packages/tools/x.ts", Auxiliary},
      {&packages, "packages/lib/x.ts", Primary},
      {&swapped, "packages/tools/x.ts", Primary},
      {&swapped, "packages/lib/x.ts", Auxiliary},
      {&tie, "pkg/x.ts", Primary},
      {&core, "packages/core-utils/x.ts", Primary},
      {&core, "packages/core/x.ts", Primary},
      {&none, "scripts/build.ts", Auxiliary},
      {&none, "benchmarks/run.rs", Auxiliary},
      {&none, "a/bench/b.ts", Auxiliary},
      {&none, "examples/demo.ts", Auxiliary},
      {&none, "script/build.ts", Primary},
      {&scripts_package, "scripts/build.ts", Primary},
      {&scripts_package, "benchmarks/run.rs", Primary},
      // Test names win inside a package too.
      {&packages, "packages/lib/a.test.ts", TestOrFixture},
      // Inside a package without entry points a scripts directory changes nothing.
      {&packages, "packages/tools/scripts/x.ts", Auxiliary},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(item_priority(*c.entry_points, json{{"file", c.file}}), c.priority) << c.file;
  }
  // Without a file name there is nothing to classify by, so an item whose file is missing or is
  // not a string falls back to Primary instead of failing.
  EXPECT_EQ(item_priority(none, json{{"symbol", "f"}}), Primary);
  EXPECT_EQ(item_priority(none, json{{"file", 3}}), Primary);
}

// The result is the length of the longest listed directory that contains the path, which lets two
// lists be compared by number. "packages/core" has 13 characters and "packages" has 8.
TEST(ScannerItemPriority, LongestDirectoryMatch) {
  const std::vector<std::string> dirs = {"packages/core", "packages", "pkg"};
  EXPECT_EQ(longest_dir_match(dirs, "packages/core/x.ts"), 13u);
  EXPECT_EQ(longest_dir_match(dirs, "packages/core"), 13u);
  // packages/core must be followed by a slash or the end of the path. In packages/core-utils it is
  // not, so the shorter packages matches with 8.
  EXPECT_EQ(longest_dir_match(dirs, "packages/core-utils/x.ts"), 8u);
  EXPECT_EQ(longest_dir_match(dirs, "pkgs/x.ts"), std::nullopt);
  EXPECT_EQ(longest_dir_match({}, "x.ts"), std::nullopt);
}

// Of the numbers 0 to 149, 50 are multiples of 3 and go to tests. Of the 30 multiples of 5, 10 are
// also multiples of 3, which leaves 20 for scripts and 80 for src.
TEST(ScannerSortAndCap, StableByClassAndCappedAtExactlyOneHundred) {
  const ManifestEntryPoints none;
  std::vector<json> items;
  // 150 items: every third one a test, every fifth a script; the rest ordinary code.
  for (int i = 0; i < 150; ++i) {
    // The test for 3 comes first, so a number such as 15 becomes a test and not a script.
    const char* dir = i % 3 == 0 ? "tests" : i % 5 == 0 ? "scripts" : "src";
    items.push_back({{"file", std::string(dir) + "/f" + std::to_string(i) + ".ts"}, {"symbol", "s"}, {"n", i}});
  }
  // Turns items into the numeric values of their classes. A lower value sorts earlier, so a sorted
  // number list shows that the items are grouped by class.
  auto classes = [&](const std::vector<json>& list) {
    std::vector<int> out;
    for (const json& item : list) out.push_back(static_cast<int>(item_priority(none, item)));
    return out;
  };

  const std::vector<json> capped = sort_and_cap_items(items, none, true);
  ASSERT_EQ(capped.size(), 100u);
  const std::vector<int> capped_classes = classes(capped);
  EXPECT_TRUE(std::is_sorted(capped_classes.begin(), capped_classes.end()));
  // Class 0 is ordinary code. All 80 such items survive the cap, and only the 20 places left over
  // go to the other classes, so the sort must run before the cut.
  EXPECT_EQ(std::count(capped_classes.begin(), capped_classes.end(), 0), 80);
  std::vector<int> primary_order;
  for (const json& item : capped) {
    if (item_priority(none, item) == ItemPriority::Primary) primary_order.push_back(item["n"].get<int>());
  }
  // Item 0 is a test, so the first ordinary item is number 1. The rising numbers after it show
  // that items of one class keep their input order.
  EXPECT_EQ(primary_order.front(), 1);
  EXPECT_TRUE(std::is_sorted(primary_order.begin(), primary_order.end()));

  const std::vector<json> all = sort_and_cap_items(items, none, false);
  EXPECT_EQ(all.size(), 150u);
  const std::vector<int> all_classes = classes(all);
  EXPECT_TRUE(std::is_sorted(all_classes.begin(), all_classes.end()));

  // One hundred items are at the limit, not over it, so none is dropped.
  std::vector<json> exactly(100, json{{"file", "src/a.ts"}});
  EXPECT_EQ(sort_and_cap_items(exactly, none, true).size(), 100u);
  // The whole item is compared, so extra fields such as x must come through the sort unchanged.
  const std::vector<json> one = {json{{"file", "tests/a.ts"}, {"x", 1}}};
  EXPECT_EQ(sort_and_cap_items(one, none, true), one);
}

// A sample keeps only file and symbol, so line disappears from the first item. A field that is
// missing or not a string becomes an empty string, and no items give an empty array, not null.
TEST(ScannerSamples, FirstThreeAsFileAndSymbol) {
  EXPECT_EQ(sample_items({}), json::array());
  const std::vector<json> two = {{{"file", "a.ts"}, {"symbol", "f"}, {"line", 3}}, {{"file", "b.ts"}}};
  EXPECT_EQ(sample_items(two), json::parse(R"([{"file":"a.ts","symbol":"f"},{"file":"b.ts","symbol":""}])"));
  // Five items shrink to three, and the numeric file is replaced by an empty string rather than
  // turned into "1".
  const std::vector<json> five(5, json{{"file", 1}, {"symbol", "s"}});
  EXPECT_EQ(sample_items(five), json::parse(R"([{"file":"","symbol":"s"},{"file":"","symbol":"s"},{"file":"","symbol":"s"}])"));
}

TEST(ScannerTypeRefNames, TrimmedDistinctSorted) {
  struct Case {
    json contribution;
    std::set<std::string> names;
  };
  // In the first row " B " and "B" become one name after trimming, blank strings vanish, and the
  // number and the null are skipped without spoiling the rest. A contribution of the wrong shape
  // gives an empty set instead of an error.
  const std::vector<Case> cases = {
      {json::parse(R"({"type_ref_names": [" B ", "A", "B", "", "  ", 7, null, "C\t"]})"), {"A", "B", "C"}},
      {json::parse(R"({"type_ref_names": "A"})"), {}},
      {json::parse(R"({"other": ["A"]})"), {}},
      {json::parse(R"(["A"])"), {}},
      {json(), {}},
  };
  for (const Case& c : cases) EXPECT_EQ(read_type_ref_names(c.contribution), c.names) << c.contribution.dump();
}

}  // namespace
}  // namespace qor::inspect::scanners
