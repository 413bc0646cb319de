// The candidate file list on real trees: which files count, scope narrowing, and the order.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "inspect/run/candidates.h"
#include "storage_test_support.h"

namespace qor::inspect::manager {
namespace candidates_test {
namespace {

namespace fs = std::filesystem;
using ::qor::test::make_tree;
using ::qor::test::TempDir;

// The listed files relative to `root`, in list order.
std::vector<std::string> listed(const fs::path& root, const std::vector<fs::path>& files) {
  // The relative path is worked out from the text alone, without following links. A listed symlink
  // would therefore appear under its own name, `links/alias.rs`, and not pass as its target.
  std::vector<std::string> out;
  for (const fs::path& f : files) out.push_back(f.lexically_relative(root).string());
  return out;
}

TEST(CandidateFiles, KeepsParseableRegularFilesTheWalkReaches) {
  TempDir dir;
  const fs::path root = dir.path();
  // Only three of these files may survive. The rest fail for having no parseable type
  // (`notes.txt`, `Makefile`), for matching `.gitignore` or `.qorignore`, or for lying in
  // directories such as `node_modules`, `target` or `dist`, which no ignore file here mentions.
  make_tree(root, {"README", "notes.txt", "Makefile", "lib.rs", "web/index.tsx", "cmd/main.go",
                   ".gitignore=ignored/\n*.gen.ts\n", ".qorignore=private/\n", "ignored/x.ts", "api.gen.ts",
                   "private/y.py", "node_modules/m/index.js", "target/debug/a.rs", ".git/hooks/h.py",
                   "dist/bundle.js", "build/out.c", "__pycache__/c.py", ".venv/lib/site.py"});
  fs::create_directories(root / "links");
  // The link has a parseable extension and a listed target, so its absence from the result shows
  // that symlinks themselves are left out and `lib.rs` is not counted twice.
  fs::create_symlink(root / "lib.rs", root / "links" / "alias.rs");

  EXPECT_EQ(listed(root, candidate_files(root, InspectScope::whole_project(root))),
            (std::vector<std::string>{"cmd/main.go", "lib.rs", "web/index.tsx"}));
}

// A root that does not exist gives an empty list, just like a tree without parseable files, and
// does not throw.
TEST(CandidateFiles, EmptyAndMissingProjectsGiveNoFiles) {
  TempDir dir;
  make_tree(dir.path(), {"README", "docs/notes.txt"});
  EXPECT_TRUE(candidate_files(dir.path(), InspectScope::whole_project(dir.path())).empty());
  EXPECT_TRUE(candidate_files(dir / "absent", InspectScope::whole_project(dir / "absent")).empty());
}

// Components are compared one at a time, so `a/b.ts` precedes `a-b.ts` because "a" is a prefix of
// "a-b.ts". Comparing whole strings would reverse them, since '-' sorts before '/'. Upper case
// comes first, as in `Z.ts`.
TEST(CandidateFiles, SortsComponentByComponent) {
  TempDir dir;
  const fs::path root = dir.path();
  make_tree(root, {"a.ts", "a-b.ts", "a/b.ts", "a/a.ts", "b.ts", "Z.ts"});
  const std::vector<fs::path> first = candidate_files(root, InspectScope::whole_project(root));
  EXPECT_EQ(listed(root, first), (std::vector<std::string>{"Z.ts", "a/a.ts", "a/b.ts", "a-b.ts", "a.ts", "b.ts"}));
  // Directory iteration has no specified order, so a second listing must match the first.
  EXPECT_EQ(candidate_files(root, InspectScope::whole_project(root)), first);
}

TEST(CandidateFiles, NarrowsToScopePathsByWholeComponents) {
  TempDir dir;
  const fs::path root = dir.path();
  make_tree(root, {"src/util.ts", "src/app/main.ts", "srcx/a.ts", "sr.ts", "lib/other.ts"});
  struct Case {
    const char* name;
    std::vector<fs::path> paths;
    std::vector<std::string> expected;
  };
  // Overlapping scope paths must not repeat a file: `src/util.ts` is covered twice and listed
  // once. The scope `sr` matches none of `src`, `srcx` or `sr.ts`, as a textual prefix is not
  // enough.
  const Case cases[] = {
      {"directory and a file inside it, each file once",
       {root / "src", root / "src/util.ts"},
       {"src/app/main.ts", "src/util.ts"}},
      {"a single file", {root / "src/util.ts"}, {"src/util.ts"}},
      {"two directories", {root / "lib", root / "srcx"}, {"lib/other.ts", "srcx/a.ts"}},
      {"a prefix that is no whole component", {root / "sr"}, {}},
      {"outside the root", {dir.path().parent_path() / "elsewhere"}, {}},
  };
  for (const Case& c : cases) {
    InspectScope scope{root, c.paths, "scoped"};
    EXPECT_EQ(listed(root, candidate_files(root, scope)), c.expected) << c.name;
  }
}

// Dot segments are resolved before the comparison. `/p/lib/../src/./a.ts` becomes `/p/src/a.ts`
// and is inside, while `/p/src/../lib/a.ts` begins with the scope's text and is still outside.
TEST(CandidateFiles, ScopeTestNormalisesTheListedPath) {
  const std::vector<fs::path> scope{"/p/src"};
  EXPECT_TRUE(starts_with_scope_path(scope, "/p/src/a.ts"));
  EXPECT_TRUE(starts_with_scope_path(scope, "/p/lib/../src/./a.ts"));
  EXPECT_FALSE(starts_with_scope_path(scope, "/p/src/../lib/a.ts"));
  EXPECT_FALSE(starts_with_scope_path(scope, "/p/srcx/a.ts"));
}

// `path_text_less` works on strings but must agree with `fs::path` ordering, so the same list is
// sorted both ways. A directory precedes its contents, and `/p/a/b/c.ts` precedes `/p/a/b.ts`
// because the component "b" is shorter than "b.ts".
TEST(CandidateFiles, PathTextOrderMatchesComponentOrder) {
  std::vector<std::string> paths{"/p/a.ts", "/p/a-b.ts", "/p/a/b.ts", "/p/a", "/p/a/b/c.ts", "/p/ab.ts", "/p/a/b.tsx"};
  std::vector<std::string> by_text = paths;
  std::sort(by_text.begin(), by_text.end(), path_text_less);
  std::vector<std::string> by_path = paths;
  std::sort(by_path.begin(), by_path.end(), [](const std::string& a, const std::string& b) { return fs::path(a) < fs::path(b); });
  EXPECT_EQ(by_text, by_path);
  // The literal list guards against both sorts changing in the same way.
  EXPECT_EQ(by_text, (std::vector<std::string>{"/p/a", "/p/a/b/c.ts", "/p/a/b.ts", "/p/a/b.tsx", "/p/a-b.ts", "/p/a.ts",
                                               "/p/ab.ts"}));
}

}  // namespace
}  // namespace candidates_test
}  // namespace qor::inspect::manager
