#include "lexical/path_glob.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "bridge_test_support.h"
#include "storage_test_support.h"

namespace qor::lexical {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::touch;

// The matches below `root`, relative to it, sorted.
std::vector<std::string> expand_below(const fs::path& root, std::string_view pattern, const PathGlobLimits& limits = {}) {
  auto glob = PathGlob::parse((root / pattern).string());
  EXPECT_TRUE(glob) << pattern;
  std::vector<std::string> out;
  if (!glob) return out;
  auto expanded = glob->expand(limits);
  EXPECT_TRUE(expanded) << pattern;
  if (!expanded) return out;
  for (const auto& p : *expanded) out.push_back(p.lexically_relative(root).string());
  std::sort(out.begin(), out.end());
  return out;
}

// Why the expansion of an absolute pattern stopped: "outside <path>" or "too many <limit>"; "" when
// it did not.
std::string stop_of(const std::string& pattern, const PathGlobLimits& limits) {
  auto glob = PathGlob::parse(pattern);
  EXPECT_TRUE(glob) << pattern;
  if (!glob) return "unparsed";
  auto expanded = glob->expand(limits);
  if (expanded) return "";
  const auto& e = expanded.error();
  return e.kind == PathGlobExpandError::Kind::OutsideRoot ? "outside " + e.path.string()
                                                          : "too many " + std::to_string(e.limit);
}

class PathGlobTree : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* f : {"src/a.ts", "src/b.ts", "src/.hidden.ts", "src/deep/c.ts", "src/deep/er/d.ts", "src/x.rs",
                          "docs/{a,b}.md", "docs/a.md", "a[0].txt", "a0.txt", "Up.TS", "caf\xC3\xA9.txt"}) {
      touch(t.path() / f);
    }
  }
  TempDir t;
};

TEST_F(PathGlobTree, ExpandsComponentByComponent) {
  struct Case {
    const char* pattern;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      // "*" stays inside one component and also matches names that begin with "."
      {"src/*.ts", {"src/.hidden.ts", "src/a.ts", "src/b.ts"}},
      // "**" spans any number of directories, none included
      {"src/**/*.ts", {"src/.hidden.ts", "src/a.ts", "src/b.ts", "src/deep/c.ts", "src/deep/er/d.ts"}},
      {"**/d.ts", {"src/deep/er/d.ts"}},
      {"src/?.ts", {"src/a.ts", "src/b.ts"}},
      {"src/[a].ts", {"src/a.ts"}},
      {"src/[!a].ts", {"src/b.ts"}},
      {"src/[a-b].ts", {"src/a.ts", "src/b.ts"}},
      // braces are literal
      {"docs/{a,b}.md", {"docs/{a,b}.md"}},
      // a class matches one character, so a[0] names a0
      {"a[0].txt", {"a0.txt"}},
      {"a[[]0].txt", {"a[0].txt"}},
      // case-sensitive
      {"*.ts", {}},
      {"*.TS", {"Up.TS"}},
      // "?" is one character, not one byte
      {"caf?.txt", {"caf\xC3\xA9.txt"}},
      {"*/missing/*", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(expand_below(t.path(), c.pattern), c.expected) << c.pattern;
}

TEST(PathGlob, RefusesMalformedPatternsWithTheirPosition) {
  struct Case {
    const char* pattern;
    std::size_t pos;
    const char* reason;
  };
  const Case cases[] = {
      {"/p/***", 5, "wildcards are either regular `*` or recursive `**`"},
      {"/p/a**/b", 3, "recursive wildcards must form a single path component"},
      {"/p/**b", 5, "recursive wildcards must form a single path component"},
      {"/p/src/[abc", 7, "invalid range pattern"},
      {"/p/[!]", 3, "invalid range pattern"},
      // positions count characters, not bytes
      {"/\xC3\xA9/[x", 3, "invalid range pattern"},
  };
  for (const auto& c : cases) {
    auto glob = PathGlob::parse(c.pattern);
    ASSERT_FALSE(glob) << c.pattern;
    EXPECT_EQ(glob.error().pos, c.pos) << c.pattern;
    EXPECT_EQ(glob.error().reason, c.reason) << c.pattern;
  }
  EXPECT_EQ(PathGlob::parse("/p/[x").error().message(), "Pattern syntax error near position 3: invalid range pattern");
}

TEST(PathGlob, RecursiveWildcardFollowsDirectoryLinksButNotCycles) {
  TempDir t;
  touch(t.path() / "real/in/f.txt");
  touch(t.path() / "elsewhere/g.txt");
  fs::create_directory_symlink(t.path() / "elsewhere", t.path() / "real/linked");
  // Two cycles: straight back to an ancestor, and through a second link.
  fs::create_directory_symlink(t.path() / "real", t.path() / "real/in/up");
  fs::create_directory_symlink(t.path() / "real/in", t.path() / "elsewhere/across");
  const std::vector<std::string> expected = {"real/in/f.txt", "real/linked/across/f.txt", "real/linked/g.txt"};
  EXPECT_EQ(expand_below(t.path(), "real/**/*.txt"), expected);
}

// Twelve nested directories, each holding an "x" and a "y": a "**" per level used to re-walk
// everything below each directory the one before it produced.
class PathGlobDeepTree : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::path dir = t.path();
    for (int i = 0; i < 12; ++i) {
      dir /= "d" + std::to_string(i);
      touch(dir / "x");
      touch(dir / "y");
      expected_x.push_back((dir / "x").lexically_relative(t.path()).string());
    }
    std::sort(expected_x.begin(), expected_x.end());
  }
  TempDir t;
  std::vector<std::string> expected_x;
};

TEST_F(PathGlobDeepTree, RepeatedRecursiveWildcardsListEachPathOnce) {
  std::string twenty;
  for (int i = 0; i < 20; ++i) twenty += "**/";
  EXPECT_EQ(expand_below(t.path(), twenty + "x"), expected_x);
  // Apart, each "**" has its own roads to the same directories; every path still comes once.
  std::vector<std::string> three_deep;
  std::copy_if(expected_x.begin(), expected_x.end(), std::back_inserter(three_deep),
               [](const std::string& p) { return std::count(p.begin(), p.end(), '/') >= 3; });
  EXPECT_EQ(expand_below(t.path(), "**/d*/**/d*/**/d*/**/x"), three_deep);
  EXPECT_EQ(expand_below(t.path(), "d0/**/**/d1/y"), (std::vector<std::string>{"d0/d1/y"}));
}

TEST_F(PathGlobDeepTree, StopsPastTheBoundOnNamesVisited) {
  // "**/x" looks up each name of the temporary directory's path, reads the one name at the top and
  // three in each level but the last (two), and looks "x" up in each of the 13 directories.
  const auto prefix = static_cast<std::size_t>(std::distance(t.path().begin(), t.path().end())) - 1;
  const std::size_t needed = prefix + 1 + 11 * 3 + 2 + 13;
  PathGlobLimits limits;
  limits.max_visited = needed;
  EXPECT_EQ(expand_below(t.path(), "**/x", limits), expected_x);
  limits.max_visited = needed - 1;
  EXPECT_EQ(stop_of((t.path() / "**/x").string(), limits), "too many " + std::to_string(needed - 1));
}

TEST(PathGlob, WithinARootReadsNoDirectoryOutsideIt) {
  TempDir t;
  const fs::path root = t.path() / "proj";
  touch(root / "in/a.txt");
  touch(t.path() / "out/b.txt");
  fs::create_directory_symlink(t.path() / "out", root / "in/away");
  fs::create_directory_symlink(root / "in", root / "in/here");
  PathGlobLimits within;
  within.within = root;
  const std::string top = t.path().string(), proj = root.string();
  struct Case {
    std::string pattern;
    std::string stop;
  };
  const Case cases[] = {
      {top + "/out/*.txt", "outside " + top + "/out"},
      // an ancestor of the root is outside it too, and "/**" stops at "/" itself
      {top + "/*/in/a.txt", "outside " + top},
      {"/**/*.no-such-ext", "outside /"},
      // through a link, and by climbing out of the root
      {proj + "/**/*.txt", "outside " + proj + "/in/away"},
      {proj + "/in/../../out/*", "outside " + proj + "/in/../../out"},
      // literal names lead through the ancestors without reading them, and a link that stays inside
      // is followed
      {proj + "/in/*.txt", ""},
      {proj + "/in/here/*.txt", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(stop_of(c.pattern, within), c.stop) << c.pattern;
  // Without the bound the link out is walked like any other.
  EXPECT_EQ(expand_below(root, "**/*.txt"), (std::vector<std::string>{"in/a.txt", "in/away/b.txt"}));
}

}  // namespace
}  // namespace qor::lexical
