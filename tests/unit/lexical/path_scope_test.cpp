// Path scopes: the glob dialect, scopes relative to a root, search roots, collapsed root lists,
// the project walk's rules and the newest-first order.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bridge_test_support.h"
#include "lexical/glob_set.h"
#include "lexical/path_scope.h"

namespace qor::lexical {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

void write_file(const fs::path& p, std::string_view text = "x") {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// The two entries are access and modification time, both in whole seconds. A failed ASSERT_EQ
// leaves only this helper; the calling test runs on.
void set_mtime(const fs::path& p, long sec) {
  struct timeval tv[2] = {{sec, 0}, {sec, 0}};
  ASSERT_EQ(::utimes(p.c_str(), tv), 0);
}

// One row of the dialect table: whether `glob` matches the whole of `text`.
struct GlobCase {
  std::string glob;
  std::string text;
  bool matches;
};

TEST(GlobSet, MatchesTheDialect) {
  const GlobCase cases[] = {
      {"*.rs", "a.rs", true},
      {"*.rs", "src/deep/a.rs", true},  // a star crosses '/'
      {"**/*.rs", "a.rs", true},
      {"**/*.rs", "x/y/a.rs", true},
      {"src/**", "src/a/b.c", true},
      {"src/**", "srcx/a", false},
      {"a/**/b", "a/b", true},
      {"a/**/b", "a/x/y/b", true},
      {"?.md", "a.md", true},
      {"?.md", "ab.md", false},
      {"[a-c].txt", "b.txt", true},
      {"[!a-c].txt", "b.txt", false},
      {"[^a-c].txt", "d.txt", true},
      {"*.{ts,tsx}", "x/a.tsx", true},
      {"*.{ts,tsx}", "a.js", false},
      {"\\*.md", "*.md", true},
      {"\\*.md", "a.md", false},
      {"README.md", "readme.md", false},  // case-sensitive
      {"./a.rs", "a.rs", false},          // patterns are not normalised
      {"a.b", "axb", false},              // a dot is a dot
      {"a,b", "a,b", true},               // a comma outside braces is literal
  };
  for (const auto& c : cases) {
    // Each glob gets a set of its own, so no other pattern can supply the match.
    auto set = GlobSet::build({c.glob});
    // The text after << is evaluated only when the assertion fails, so error() is not called on a
    // set that was built.
    ASSERT_TRUE(set) << c.glob << ": " << set.error();
    EXPECT_EQ(set->matches(c.text), c.matches) << c.glob << " vs " << c.text;
  }
}

TEST(GlobSet, RefusesMalformedPatternsWithTheMatchersText) {
  const std::pair<std::string, std::string> cases[] = {
      {"[a", "unclosed character class"},
      {"[z-a]", "invalid range"},
      {"a}", "unopened alternate group"},
      {"{a,b", "unclosed alternate group"},
      {"{a,{b}}", "nested alternate groups"},
      {"a\\", "dangling"},
  };
  for (const auto& [glob, fault] : cases) {
    // A valid glob goes first, so the message has to pick out the faulty one and not just the
    // first in the list.
    auto set = GlobSet::build({"ok", glob});
    ASSERT_FALSE(set) << glob;
    // rfind with start position 0 can only match at the very beginning, which makes this a
    // starts-with test; the fault's own wording is looked for anywhere in the message.
    EXPECT_EQ(set.error().rfind("error parsing glob '" + glob + "': ", 0), 0u) << set.error();
    EXPECT_NE(set.error().find(fault), std::string::npos) << set.error();
  }
}

TEST(PathScope, BuildsAndTestsScopes) {
  auto empty = build_globsets({}, {});
  ASSERT_TRUE(empty);
  // An empty include list leaves `include` unset, and that admits every path instead of none.
  EXPECT_FALSE(empty->include);
  EXPECT_TRUE(path_in_scope(*empty, "/p", "/p/anything"));

  auto docs = build_globsets({"**/*.md"}, {"docs/**"});
  ASSERT_TRUE(docs);
  EXPECT_TRUE(path_in_scope(*docs, "/p", "/p/README.md"));
  // docs/a.md matches the include as well, so this shows that the exclude wins.
  EXPECT_FALSE(path_in_scope(*docs, "/p", "/p/docs/a.md"));

  auto rs = build_globsets({"*.rs"}, {});
  ASSERT_TRUE(rs);
  EXPECT_TRUE(path_in_scope(*rs, "/p", "/p/src/a/b.rs"));
  EXPECT_TRUE(path_in_scope(*rs, "/p", "/elsewhere/x.rs"));  // matched whole, the star crosses '/'
  auto slash = build_globsets({"a/b.rs"}, {});
  EXPECT_TRUE(path_in_scope(*slash, "/p", "/p/a\\b.rs"));  // a backslash counts as '/'

  // Both lists are malformed here, and the error names the include glob.
  auto bad_include = build_globsets({"[a"}, {"[b"});
  ASSERT_FALSE(bad_include);
  EXPECT_NE(bad_include.error().find("'[a'"), std::string::npos);
  auto bad_exclude = build_globsets({"*.rs"}, {"[b"});
  ASSERT_FALSE(bad_exclude);
  EXPECT_NE(bad_exclude.error().find("'[b'"), std::string::npos);
}

TEST(PathScope, ResolvesSearchRoots) {
  TempDir dir;
  fs::path p = dir / "p" / "q";
  fs::create_directories(p / "inner");
  fs::create_symlink(p / "inner", dir / "link");

  SearchRoot none = resolve_search_root(p, std::nullopt);
  EXPECT_EQ(none.path, p);
  EXPECT_TRUE(none.inside_root);

  // The relative path is joined to the root and the ".." folded: <dir>/p/q/../x becomes <dir>/p/x.
  // That path was never created, so a search root need not exist to be resolved.
  SearchRoot up = resolve_search_root(p, "../x");
  EXPECT_EQ(up.path, dir / "p" / "x");
  EXPECT_FALSE(up.inside_root);

  // The link itself lies outside the root and its target inside. It counts as inside, so links
  // must be resolved before the test for containment.
  SearchRoot via_link = resolve_search_root(p, (dir / "link").string());
  EXPECT_EQ(via_link.path, p / "inner");
  EXPECT_TRUE(via_link.inside_root);

  // "/w/p" is a prefix of "/w/project" as text but not as path components, so a bare string
  // comparison would give the wrong answer. In the next line "." and ".." are folded first,
  // leaving /w/p/b.
  EXPECT_FALSE(is_within_root("/w/p", "/w/project"));
  EXPECT_TRUE(is_within_root("/w/p", "/w/p/./a/../b"));
}

TEST(PathScope, CollapsesRoots) {
  TempDir dir;
  fs::path p = dir.path();
  fs::create_directories(p / "src" / "lib");
  write_file(p / "README.md");
  write_file(p / "src" / "main.rs");
  // src/lib falls away because src covers it, and p/./src because it is src spelled differently.
  // The roots that stay keep their input order.
  auto kept = collapse_roots({p / "src", p / "src" / "lib", p / "." / "src", p / "README.md"});
  EXPECT_EQ(kept, (std::vector<fs::path>{p / "src", p / "README.md"}));
  // Only directories are folded into a root above them. A file named beside its own directory
  // stays, so the collapsed list can still overlap.
  auto file_inside = collapse_roots({p / "src", p / "src" / "main.rs"});
  EXPECT_EQ(file_inside, (std::vector<fs::path>{p / "src", p / "src" / "main.rs"}));
}

// The walk's order is not under test here, so the lists are sorted before they are compared;
// repeated files would still show.
std::vector<std::string> relative(const std::vector<std::string>& files, const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(fs::path(f).lexically_relative(root).string());
  std::sort(out.begin(), out.end());
  return out;
}

// build and Build must be two separate directories, so this test needs a case-sensitive file
// system.
TEST(PathScope, WalkSkipsHeavyDirectoriesButNotHiddenOnes) {
  TempDir dir;
  fs::path p = dir.path();
  write_file(p / "node_modules" / "x.js");
  write_file(p / ".git" / "HEAD");
  write_file(p / ".hidden" / "a.txt");
  write_file(p / "build" / "out.o");
  write_file(p / "Build" / "kept.txt");  // the filter is case-sensitive
  // The heavy names are refused for directories only, so this file is listed.
  write_file(p / "target");              // a file named like a heavy directory
  auto walk = walk_project_files(p, p, GlobScope{}, false);
  EXPECT_EQ(relative(walk.files, p), (std::vector<std::string>{".hidden/a.txt", "Build/kept.txt", "target"}));
}

// No .git directory is created here, so .gitignore has no effect and git.txt is kept, while
// .ignore and .qorignore each remove their file.
TEST(PathScope, WalkOutsideGitHonoursOnlyOwnIgnoreFiles) {
  TempDir dir;
  fs::path p = dir.path();
  write_file(p / ".gitignore", "git.txt\n");
  write_file(p / ".ignore", "plain.txt\n");
  write_file(p / ".qorignore", "qor.txt\n");
  for (auto name : {"git.txt", "plain.txt", "qor.txt", "kept.txt"}) write_file(p / name);
  // The walk does list hidden files, so without the *.txt scope the three ignore files would
  // appear in the result too.
  auto walk = walk_project_files(p, p, *build_globsets({"*.txt"}, {}), false);
  EXPECT_EQ(relative(walk.files, p), (std::vector<std::string>{"git.txt", "kept.txt"}));
}

TEST(PathScope, WalkOfAFileAndTheProbe) {
  TempDir dir;
  fs::path p = dir.path();
  write_file(p / "src" / "a.rs");
  write_file(p / "src" / "b.rs");
  // The walk starts at a file, and the glob is tested against its path below the first argument:
  // src/a.rs, not a.rs. b.rs fits the glob but lies outside the walk's start, so it is not listed.
  auto single = walk_project_files(p, p / "src" / "a.rs", *build_globsets({"src/*.rs"}, {}), false);
  EXPECT_EQ(single.files, (std::vector<std::string>{(p / "src" / "a.rs").string()}));
  // With the last argument true the walk only tells whether there is any file: it stops at the
  // first one and lists none, so callers must read stopped_at_first and not `files`.
  auto probe = walk_project_files(p, p / "src", GlobScope{}, true);
  EXPECT_TRUE(probe.stopped_at_first);
  EXPECT_TRUE(probe.files.empty());
  fs::create_directories(p / "empty");
  EXPECT_FALSE(walk_project_files(p, p / "empty", GlobScope{}, true).stopped_at_first);
}

// a/b and a-b share the time 1000, so the path decides. Compared as bytes, a-b would come first,
// since '-' sorts before '/'; the expected order compares component by component, where "a"
// precedes "a-b".
TEST(PathScope, SortsNewestFirstThenByPathWithUnknownTimesLast) {
  TempDir dir;
  fs::path p = dir.path();
  for (auto name : {"a/b", "a-b", "old", "new"}) write_file(p / name);
  set_mtime(p / "a" / "b", 1000);
  set_mtime(p / "a-b", 1000);
  set_mtime(p / "old", 10);
  set_mtime(p / "new", 5000);
  // "gone" is never created and so has no time. It stands first in the input, so the sort has to
  // move it to the end.
  std::vector<std::string> files = {(p / "gone").string(), (p / "old").string(), (p / "a-b").string(),
                                    (p / "a" / "b").string(), (p / "new").string()};
  sort_by_mtime(files);
  EXPECT_EQ(files, (std::vector<std::string>{(p / "new").string(), (p / "a" / "b").string(), (p / "a-b").string(),
                                             (p / "old").string(), (p / "gone").string()}));
}

}  // namespace
}  // namespace qor::lexical
