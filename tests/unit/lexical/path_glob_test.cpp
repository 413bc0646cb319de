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
std::vector<std::string> expand_below(const fs::path& root, std::string_view pattern) {
  auto glob = PathGlob::parse((root / pattern).string());
  EXPECT_TRUE(glob) << pattern;
  std::vector<std::string> out;
  if (!glob) return out;
  for (const auto& p : glob->expand()) out.push_back(p.lexically_relative(root).string());
  std::sort(out.begin(), out.end());
  return out;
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

}  // namespace
}  // namespace qor::lexical
