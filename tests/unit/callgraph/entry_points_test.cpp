// Which files the Cargo and npm manifests of a project make entry points, the warnings of bad
// manifests, the file-name fallback, the project walk behind it and membership in the result.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "callgraph/entry_points.h"
#include "parser_test_support.h"

namespace qor {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

using test::make_tree;

// Collects entry points from project trees written to a temporary directory and compares them with
// expected relative paths. A table covers Cargo and npm manifests, the file-name fallback and
// ignored directories, checking the full set of entries and its library subset. Separate tests
// cover warnings, membership through a symbolic link, very deep nesting and the order of
// manifests. Results pass through `relative`, so expectations don't depend on where the temporary
// directory lies.
std::set<std::string> relative(const fs::path& root, const std::set<fs::path>& paths) {
  std::set<std::string> out;
  // Works on the text of the paths alone and doesn't resolve links, so both sides must spell the
  // root alike.
  for (const fs::path& p : paths) out.insert(p.lexically_relative(root).string());
  return out;
}

struct EntryCase {
  const char* label;
  // Each item is a path, or a path and its content split at the first "="; later ones, as in `name
  // = "c"`, belong to the content.
  std::vector<std::string> files;
  std::set<std::string> plain;    // entries that are not library entries
  std::set<std::string> library;  // library entries
};

// Explicit settings beat discovery. With autobins off, src/main.rs is dropped, but in
// cargo_bin_by_name the bin "gone" has no file of its own and falls back to it. A missing [lib]
// path is not replaced by src/lib.rs. For npm, a source is preferred to the built file:
// "./dist/index.js" gives src/index.ts although both exist. Keys under "imports" add nothing. In
// scripts, "-x.js" counts as an option and is skipped, as are paths in node_modules, while quotes,
// brackets and backticks are stripped. Names such as src/lib.rs are tried only when manifests
// yield no entry.
const std::vector<EntryCase> kEntryCases = {
    {"cargo_autobins_and_autolib",
     {"Cargo.toml=[package]\nname = \"c\"\n", "src/lib.rs", "src/main.rs", "src/bin/tool.rs", "src/bin/notes.txt",
      "src/bin/sub/deep.rs"},
     {"src/main.rs", "src/bin/tool.rs"},
     {"src/lib.rs"}},
    {"cargo_autobins_off_keeps_explicit_bins",
     {"Cargo.toml=[package]\nname = \"c\"\nautobins = false\n[[bin]]\npath = \"tools/x.rs\"\n", "src/lib.rs",
      "src/main.rs", "src/bin/t.rs", "tools/x.rs"},
     {"tools/x.rs"},
     {"src/lib.rs"}},
    {"cargo_autolib_off", {"Cargo.toml=[package]\nname = \"c\"\nautolib = false\n", "src/lib.rs", "src/main.rs"},
     {"src/main.rs"},
     {}},
    {"cargo_autolib_off_with_lib_key",
     {"Cargo.toml=[package]\nname = \"c\"\nautolib = false\n[lib]\nname = \"c\"\n", "src/lib.rs"},
     {},
     {"src/lib.rs"}},
    {"cargo_lib_path_missing",
     {"Cargo.toml=[package]\nname = \"c\"\n[lib]\npath = \"src/gone.rs\"\n", "src/lib.rs", "src/main.rs"},
     {"src/main.rs"},
     {}},
    {"cargo_bin_by_name",
     {"Cargo.toml=[package]\nname = \"c\"\nautobins = false\n[[bin]]\nname = \"cli\"\n[[bin]]\nname = \"gone\"\n",
      "src/bin/cli.rs", "src/main.rs", "src/lib.rs"},
     {"src/bin/cli.rs", "src/main.rs"},
     {"src/lib.rs"}},
    {"cargo_workspace_only_manifest",
     {"Cargo.toml=[workspace]\nmembers = [\"crates/a\"]\n", "src/lib.rs", "src/main.rs",
      "crates/a/Cargo.toml=[package]\nname = \"a\"\n", "crates/a/src/lib.rs"},
     {},
     {"crates/a/src/lib.rs"}},
    {"npm_dist_to_src_and_conditions",
     {R"(package.json={"main":"./dist/index.js","exports":{".":{"import":"./esm/a.js","require":"./cjs/b.cjs","types":"./types/c.d.ts"},"./x":"node:fs","./y/*":"./src/*.js","./u":"https://x.test/a.js"},"imports":{"#z":"./src/z.ts"}})",
      "src/index.ts", "dist/index.js", "src/a.ts", "src/b.cts", "types/c.d.ts", "src/z.ts", "esm/a.js"},
     {},
     {"src/index.ts", "src/a.ts", "src/b.cts", "types/c.d.ts"}},
    // TypeScript reads a JavaScript entry's types from the declaration file beside it.
    {"npm_declaration_beside_a_javascript_entry",
     {R"(package.json={"main":"./index.js","exports":{".":{"import":"./index.mjs","require":"./index.cjs"}}})",
      "index.js", "index.d.ts", "index.mjs", "index.d.mts", "index.cjs", "other.d.ts"},
     {},
     {"index.js", "index.d.ts", "index.mjs", "index.d.mts", "index.cjs"}},
    // A subpath pattern exports every file its target matches, in subdirectories too.
    {"npm_subpath_pattern",
     {R"(package.json={"exports":{"./locales/*":{"types":"./locales/*","import":"./locales/*"},"./a/*":"./a/*.js"}})",
      "locales/en.js", "locales/en.d.ts", "locales/sub/fr.js", "locales/notes.txt", "locales/node_modules/x.js",
      "a/one.js", "a/one.ts", "b/two.js"},
     {},
     {"locales/en.js", "locales/en.d.ts", "locales/sub/fr.js", "a/one.js"}},
    // Targets in a TypeScript build's output name the sources their tsconfig builds them from, through
    // "extends" and "include", subpath patterns too.
    {"npm_build_output_through_tsconfig",
     {R"(package.json={"exports":{".":{"types":"./dist/types/index.d.ts","require":"./dist/cjs/index.js"},"./internal/*":{"require":"./dist/cjs/internal/*.js"}}})",
      "src/tsconfig.base.json={\n  // shared\n  \"include\": [\"./**/*.ts\"]\n}\n",
      R"(src/tsconfig.cjs.json={"extends":"./tsconfig.base.json","compilerOptions":{"outDir":"../dist/cjs"}})",
      R"(src/tsconfig.types.json={"extends":"./tsconfig.base","compilerOptions":{"declarationDir":"../dist/types"}})",
      "src/index.ts", "src/other.ts", "src/internal/a.ts", "src/internal/deep/b.ts", "src/internal/c.js"},
     {},
     {"src/index.ts", "src/internal/a.ts", "src/internal/deep/b.ts"}},
    {"npm_bin_and_index",
     {R"(package.json={"bin":{"tool":"bin/tool","other":"#private"},"module":"lib"})", "bin/tool.js", "lib/index.mjs"},
     {"bin/tool.js"},
     {"lib/index.mjs"}},
    {"npm_scripts",
     {R"j(package.json={"scripts":{"build":"node scripts/build.mjs && tsc","lint":"eslint -x.js 'tools/lint.js' --fix","hook":"node -r ./hooks.js (cd x; `run.cjs`)","dep":"node node_modules/a/b.js"}})j",
      "scripts/build.mjs", "tools/lint.js", "-x.js", "hooks.js", "run.cjs", "node_modules/a/b.js", "tsc"},
     {"scripts/build.mjs", "tools/lint.js", "hooks.js", "run.cjs"},
     {}},
    {"fallback_by_name",
     {"bin/run.sh", "tools/bin/x.txt", "src/index.ts", "cmd/main.go", "other.rs", "dist/index.js",
      "node_modules/m/index.js", ".hidden/main.rs"},
     {"bin/run.sh", "tools/bin/x.txt", "cmd/main.go"},
     {"src/index.ts"}},
    {"fallback_when_manifests_give_nothing", {R"(package.json={"main":"missing.js"})", "src/lib.rs"}, {}, {"src/lib.rs"}},
    {"ignored_manifest_not_read",
     {".gitignore=gen/\n", R"(gen/package.json={"main":"a.js"})", "gen/a.js", ".qorignore=vendored\n",
      R"(vendored/package.json={"main":"b.js"})", "vendored/b.js", R"(node_modules/x/package.json={"main":"c.js"})",
      "node_modules/x/c.js", R"(package.json={"main":"d.js"})", "d.js"},
     {},
     {"d.js"}},
};

TEST(EntryPoints, Table) {
  for (const EntryCase& c : kEntryCases) {
    // Adds the row's label to failures. The checks are not fatal, so the remaining rows still run.
    SCOPED_TRACE(c.label);
    TempDir dir;
    make_tree(dir.path(), c.files);
    auto got = callgraph::collect_entry_point_files(dir.path());
    // Holds for rows with missing targets too: "src/gone.rs" and "missing.js" are passed over
    // without a warning.
    EXPECT_TRUE(got.warnings.empty());
    // entry_files includes the library entries, so the expected set is the union of the row's two
    // sets.
    std::set<std::string> all = c.plain;
    all.insert(c.library.begin(), c.library.end());
    EXPECT_EQ(relative(dir.path(), got.entry_files), all);
    EXPECT_EQ(relative(dir.path(), got.library_entry_files), c.library);
  }
}

// Of five manifests, three are bad: a trailing comma, an unclosed table header and a byte that is
// not UTF-8. The top-level array is valid JSON and just yields nothing. Bad manifests don't stop
// the others, so d/x.js is still found.
TEST(EntryPoints, OneWarningPerBadManifest) {
  TempDir dir;
  make_tree(dir.path(), {"a/package.json={\"main\": \"x.js\",}", "b/Cargo.toml=[package\nname = 1\n",
                         "c/package.json=[\"top level array\"]", "d/package.json={\"main\":\"x.js\"}", "d/x.js",
                         std::string("e/package.json={\"main\":\"\xff\"}")});
  auto got = callgraph::collect_entry_point_files(dir.path());
  // Fatal on mismatch, because the lines below index the three warnings.
  ASSERT_EQ(got.warnings.size(), 3u);
  // The Cargo manifest is reported before the npm ones, although "a" sorts before "b".
  EXPECT_TRUE(got.warnings[0].starts_with("failed to parse " + (dir / "b/Cargo.toml").string() + ": ")) << got.warnings[0];
  EXPECT_TRUE(got.warnings[1].starts_with("failed to parse " + (dir / "a/package.json").string() + ": ")) << got.warnings[1];
  // Invalid UTF-8 counts as a failure to read, not to parse.
  EXPECT_TRUE(got.warnings[2].starts_with("failed to read " + (dir / "e/package.json").string() + ": ")) << got.warnings[2];
  EXPECT_EQ(relative(dir.path(), got.entry_files), (std::set<std::string>{"d/x.js"}));
}

// A double ends near 1.8e308, so 1e999 can't be held. The whole manifest is rejected for it,
// although "main" is well formed and a/x.js exists. The fallback adds nothing either, as x.js is
// not a name it looks for.
TEST(EntryPoints, ANumberBeyondADoubleIsABadManifest) {
  TempDir dir;
  make_tree(dir.path(), {"a/package.json={\"main\": \"x.js\", \"version\": 1e999}", "a/x.js"});
  auto got = callgraph::collect_entry_point_files(dir.path());
  ASSERT_EQ(got.warnings.size(), 1u);
  EXPECT_TRUE(got.warnings[0].starts_with("failed to parse " + (dir / "a/package.json").string() + ": ")) << got.warnings[0];
  EXPECT_TRUE(got.entry_files.empty());
}

TEST(EntryPoints, MembershipThroughLinksAndExactPaths) {
  TempDir dir;
  make_tree(dir.path(), {"real/src/lib.rs"});
  // Gives the same file two spellings, one through "alias" and one through "real".
  fs::create_directory_symlink(dir / "real", dir / "alias");
  auto got = callgraph::collect_entry_point_files(dir / "alias");
  // Must hold whichever of the two spellings the collected set uses.
  EXPECT_TRUE(callgraph::path_set_contains(got.library_entry_files, dir / "alias/src/lib.rs"));
  EXPECT_FALSE(callgraph::path_set_contains(got.library_entry_files, dir / "alias/src/main.rs"));
  // This path doesn't exist, so it can't be resolved on disk. It has to match by its exact
  // spelling, ".." included.
  std::set<fs::path> composed{"/nowhere/x/../lib.rs"};
  EXPECT_TRUE(callgraph::path_set_contains(composed, "/nowhere/x/../lib.rs"));
}

// A generated manifest nested far deeper than any stack still has its strings collected.
TEST(EntryPoints, DeeplyNestedExportsCostNoStack) {
  TempDir dir;
  // Each step opens an object and an array, so the string lies under 200,000 containers besides
  // the outer object. A walk that recursed once per level would exhaust a normal stack.
  const int depth = 100000;
  std::string text = R"({"exports":)";
  for (int i = 0; i < depth; ++i) text += R"({"a":[)";
  text += R"("./deep.js")";
  // Closes in reverse order what each step opened, the array before its object, so the text stays
  // valid JSON.
  for (int i = 0; i < depth; ++i) text += "]}";
  text += "}";
  make_tree(dir.path(), {"package.json=" + text, "deep.js"});
  auto got = callgraph::collect_entry_point_files(dir.path());
  EXPECT_EQ(relative(dir.path(), got.library_entry_files), (std::set<std::string>{"deep.js"}));
}

// As plain text "a.b/" sorts before "a/b", because "." comes before "/". Compared by components,
// "a" is a prefix of "a.b" and goes first. The manifest under target/ is left out, and the empty
// a/Cargo.toml is still listed, since files are found here by name and not by content.
TEST(EntryPoints, ManifestsAreSortedComponentWise) {
  TempDir dir;
  make_tree(dir.path(), {"a.b/package.json={}", "a/b/package.json={}", "a/Cargo.toml=", "target/Cargo.toml="});
  auto got = callgraph::find_manifest_files(dir.path());
  EXPECT_EQ(got.package_manifests, (std::vector<fs::path>{dir / "a/b/package.json", dir / "a.b/package.json"}));
  EXPECT_EQ(got.cargo_manifests, (std::vector<fs::path>{dir / "a/Cargo.toml"}));
}

}  // namespace
}  // namespace qor
