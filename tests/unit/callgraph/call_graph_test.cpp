// The in-memory call graph's cache: one entry per file however its path is written, edits seen
// only after invalidation, failed builds leaving nothing behind, another cached spelling filed when
// the filed one is forgotten, invalidation dropping what is derived from all files, and the
// process-wide resolution caches emptied on request.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "callgraph/call_graph.h"
#include "callgraph/cargo_packages.h"
#include "callgraph/resolve_js_import.h"
#include "parser_test_support.h"

namespace qor::callgraph {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

bool exports(const FileCallData& data, const std::string& name) {
  return std::find(data.exported_symbols.begin(), data.exported_symbols.end(), name) != data.exported_symbols.end();
}

TEST(CallGraph, OneEntryForRelativeAbsoluteAndLinkedPaths) {
  TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  fs::create_directories(root / "src");
  test::write_file(root / "src/a.ts", "export function a() {}\n");
  fs::create_symlink(root / "src/a.ts", root / "link.ts");
  CallGraph graph(root);
  auto first = graph.build_file("src/a.ts");
  auto second = graph.build_file(root / "src/a.ts");
  auto third = graph.build_file(root / "link.ts");
  auto fourth = graph.build_file("src/../src/./a.ts");
  ASSERT_TRUE(first && second && third && fourth);
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(*first, *third);
  EXPECT_EQ(*first, *fourth);
  EXPECT_EQ(graph.cached_file_count(), 1u);
}

TEST(CallGraph, EditIsSeenOnlyAfterInvalidation) {
  TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  test::write_file(root / "a.ts", "export function old() {}\n");
  CallGraph graph(root);
  ASSERT_TRUE(graph.build_file("a.ts"));
  test::write_file(root / "a.ts", "export function fresh() {}\n");
  auto cached = graph.build_file("a.ts");
  ASSERT_TRUE(cached);
  EXPECT_TRUE(exports(**cached, "old"));
  graph.invalidate_file(root / "a.ts");
  auto rebuilt = graph.build_file("a.ts");
  ASSERT_TRUE(rebuilt);
  EXPECT_TRUE(exports(**rebuilt, "fresh"));
  EXPECT_FALSE(exports(**rebuilt, "old"));
}

TEST(CallGraph, FailedBuildStoresNothing) {
  TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  test::write_file(root / "notes.unknownext", "text\n");
  test::write_file(root / "bad.ts", std::string("export const s = '\xff';\n"));
  CallGraph graph(root);
  auto unsupported = graph.build_file("notes.unknownext");
  ASSERT_FALSE(unsupported);
  EXPECT_EQ(unsupported.error().code(), "invalid_request");
  EXPECT_TRUE(unsupported.error().message().ends_with("unsupported file for call graph: " +
                                                     (root / "notes.unknownext").string()))
      << unsupported.error().message();
  auto missing = graph.build_file("missing.ts");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), "file_not_found");
  auto not_utf8 = graph.build_file("bad.ts");
  ASSERT_FALSE(not_utf8);
  EXPECT_EQ(not_utf8.error().code(), "file_not_found");
  EXPECT_EQ(graph.cached_file_count(), 0u);
  // Once the file exists, the next build tries again.
  test::write_file(root / "missing.ts", "export function m() {}\n");
  EXPECT_TRUE(graph.build_file("missing.ts"));
  EXPECT_EQ(graph.cached_file_count(), 1u);
}

// Files listed through links are cached under the listed spellings. Forgetting the one the file's
// canonical form is filed under files another spelling still cached, and once none is left the
// canonical form finds nothing.
TEST(CallGraph, ForgettingTheFiledSpellingFilesAnotherStillCached) {
  TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  fs::create_directories(root / "src");
  test::write_file(root / "src/a.ts", "export function a() {}\n");
  test::write_file(root / "src/b.ts", "export function b() {}\n");
  fs::create_symlink(root / "src/a.ts", root / "one.ts");
  fs::create_symlink(root / "src/a.ts", root / "two.ts");
  CallGraph graph(root);
  graph.set_project_file_list({root / "one.ts", root / "two.ts", root / "src/b.ts"});
  ASSERT_TRUE(graph.build_reverse_index(10));
  ASSERT_EQ(graph.cached_file_count(), 3u);
  const FileCallData* one = graph.cached_file_data(root / "one.ts");
  const FileCallData* two = graph.cached_file_data(root / "two.ts");
  ASSERT_TRUE(one && two);
  EXPECT_EQ(graph.cached_file_data(root / "src/a.ts"), one);  // filed under the first listed

  graph.invalidate_file(root / "one.ts");
  EXPECT_EQ(graph.cached_file_count(), 2u);
  EXPECT_EQ(graph.cached_file_data(root / "src/a.ts"), two);
  EXPECT_EQ(graph.cached_file_data(root / "one.ts"), two);  // the same file, through its canonical form
  graph.invalidate_file(root / "two.ts");
  EXPECT_EQ(graph.cached_file_data(root / "src/a.ts"), nullptr);
  EXPECT_EQ(graph.cached_file_data(root / "one.ts"), nullptr);
  EXPECT_NE(graph.cached_file_data(root / "src/b.ts"), nullptr);
  EXPECT_EQ(graph.cached_file_count(), 1u);
}

TEST(CallGraph, InvalidatingAnyFileDropsWhatAllFilesDerive) {
  TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  CallGraph graph(root);
  graph.reverse_index() = ReverseIndex{};
  graph.set_project_file_list({root / "a.ts"});
  graph.invalidate_file("never_built.ts");
  EXPECT_FALSE(graph.reverse_index().has_value());
  EXPECT_FALSE(graph.project_file_list().has_value());
}

TEST(CallGraph, ChangedManifestsAreReadAgainAfterClearingTheCaches) {
  TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  test::write_file(root / "package.json", R"({"name":"mono","workspaces":["packages/*"]})");
  fs::create_directories(root / "packages/ui/src");
  test::write_file(root / "packages/ui/package.json", R"({"name":"@acme/old"})");
  test::write_file(root / "packages/ui/src/index.ts", "export function button() {}\n");
  fs::create_directories(root / "app");
  test::write_file(root / "Cargo.toml", "[package]\nname = \"first\"\nversion = \"0.1.0\"\n");

  CallGraph graph(root);
  EXPECT_EQ(resolve_js_import(root / "app", "@acme/new"), std::nullopt);
  ASSERT_TRUE(read_cargo_package_info(root));
  EXPECT_EQ(read_cargo_package_info(root)->crate_name, "first");

  test::write_file(root / "packages/ui/package.json", R"({"name":"@acme/new"})");
  test::write_file(root / "Cargo.toml", "[package]\nname = \"second\"\nversion = \"0.1.0\"\n");
  // The misses and the parsed manifest stay cached until the caches are cleared.
  EXPECT_EQ(resolve_js_import(root / "app", "@acme/new"), std::nullopt);
  EXPECT_EQ(read_cargo_package_info(root)->crate_name, "first");

  clear_resolution_caches();
  EXPECT_EQ(resolve_js_import(root / "app", "@acme/new"), root / "packages/ui/src/index.ts");
  EXPECT_EQ(read_cargo_package_info(root)->crate_name, "second");
}

}  // namespace
}  // namespace qor::callgraph
