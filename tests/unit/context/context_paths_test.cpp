// Path validation against the project root, with symbolic links to files, to directories inside
// and outside the project and in loops; a relative path always lands under the root; and the
// small path helpers the watcher relies on.

#include "context/paths.h"
#include "ignore/rules.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace qor::context {
namespace {

namespace fs = std::filesystem;
using paths::canonical_or_parent_joined;
using paths::normalize_path;
using paths::path_matches;
using paths::PathPolicy;

// Builds a real directory tree with links for the tests that need one and compares the resolved
// paths and refusals with what that tree implies. SetUp makes the tree in a new temporary
// directory, and TearDown deletes it. policy() yields the settings passed to validate_path, with
// root_ as the project root unless a test gives another. Expected values are joined from root_ and
// base_, so both must stay canonical for the comparisons to hold.
class PathFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the six X characters, so it needs a mutable buffer that
    // outlives the call.
    std::string tmpl = (fs::temp_directory_path() / "qor-paths-XXXXXX").string();
    // Resolving links in the temporary directory's own path matters where that directory is itself
    // reached through a link: validate_path would return the resolved form, and the comparisons
    // with root_ would fail.
    base_ = fs::canonical(fs::path(::mkdtemp(tmpl.data())));
    root_ = base_ / "p";
    fs::create_directories(root_ / "src");
    std::ofstream(root_ / "src/a.ts") << "x";
    std::ofstream(base_ / "outside.txt") << "x";
    fs::create_directories(base_ / "project2");
    fs::create_symlink("/etc", root_ / "out");             // a directory outside
    fs::create_symlink(root_ / "src", root_ / "in");       // a directory inside
    // A relative link target is read from the directory holding the link, so this one means
    // root_/src/a.ts and the next one base_/outside.txt.
    fs::create_symlink("src/a.ts", root_ / "file_link");   // a file inside
    fs::create_symlink("../outside.txt", root_ / "leak");  // a file outside
    // A link can be created before its target exists, which is what lets the two links name each
    // other.
    fs::create_symlink("loop_b", root_ / "loop_a");        // a loop of two links
    fs::create_symlink("loop_a", root_ / "loop_b");
    fs::create_symlink(root_, base_ / "link_root");  // the root reached through a link
  }
  void TearDown() override {
    // The error_code overload does not throw on a filesystem error. remove_all deletes links
    // themselves and not their targets, so /etc is left alone.
    std::error_code ec;
    fs::remove_all(base_, ec);
  }

  PathPolicy policy(bool restrict = true, std::optional<fs::path> root = std::nullopt) const {
    PathPolicy p;
    p.restrict_to_project_root = restrict;
    // An unset argument means root_, so a policy without any root has to be built by hand, as
    // no_root is below.
    p.project_root = root ? root : root_;
    return p;
  }

  fs::path base_, root_;
};

struct Case {
  const char* name;
  std::string path;                 // as the request names it; "$R" stands for the root, "$B" for its parent
  std::optional<std::string> ok;    // the resolved path, or unset for a refusal
  std::string shown;                // the path quoted in the refusal
};

// Replaces every "$R" and "$B": with base /tmp/x, "$R/../outside.txt" becomes
// "/tmp/x/p/../outside.txt", its dot-dot kept. The search restarts at the beginning after each
// replacement, so it ends only if no value contains its own key.
std::string expand(std::string s, const fs::path& root, const fs::path& base) {
  for (auto [key, value] : {std::pair{"$R", root.string()}, std::pair{"$B", base.string()}}) {
    for (auto at = s.find(key); at != std::string::npos; at = s.find(key)) s.replace(at, 2, value);
  }
  return s;
}

TEST_F(PathFixture, ValidatePathWithTheOptionOn) {
  // The root's last component is "p", so "$B/project2/a" starts with the root's text without lying
  // under it; only a comparison by whole components refuses it. A refusal quotes "out/hosts",
  // which exists, as requested, but the missing "out/new-file" joined to the root.
  const Case cases[] = {
      {"relative existing", "src/a.ts", "$R/src/a.ts", ""},
      {"absolute existing", "$R/src/a.ts", "$R/src/a.ts", ""},
      {"root itself", "$R", "$R", ""},
      {"dot-dot escape", "$R/../outside.txt", std::nullopt, "$R/../outside.txt"},
      {"relative escape", "../outside.txt", std::nullopt, "../outside.txt"},
      {"sibling with common prefix", "$B/project2/a", std::nullopt, "$B/project2/a"},
      {"new file in new dirs", "new/dir/file.ts", "$R/new/dir/file.ts", ""},
      {"link to file inside", "file_link", "$R/src/a.ts", ""},
      {"link to file outside", "leak", std::nullopt, "leak"},
      {"existing file through outside link", "out/hosts", std::nullopt, "out/hosts"},
      {"new file through outside link", "out/new-file", std::nullopt, "$R/out/new-file"},
      {"new file through inside link", "in/new.ts", "$R/src/new.ts", ""},
      {"link loop", "loop_a/new.ts", std::nullopt, "$R/loop_a/new.ts"},
      {"new file dot-dot back inside", "new/../src/b.ts", "$R/src/b.ts", ""},
  };
  for (const auto& c : cases) {
    auto r = validate_path(policy(), "req-1", expand(c.path, root_, base_));
    if (c.ok) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().data.dump();
      EXPECT_EQ(*r, fs::path(expand(*c.ok, root_, base_))) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name << " gave " << *r;
      EXPECT_EQ(r.error().id, "req-1");
      EXPECT_FALSE(r.error().is_success);
      EXPECT_EQ(r.error().data.value("code", ""), "path_outside_root") << c.name;
      EXPECT_EQ(r.error().data.value("message", ""),
                "path '" + expand(c.shown, root_, base_) + "' is outside the project root '" + root_.string() + "'")
          << c.name;
    }
  }
}

// Both the accepted path and the refusal message carry the resolved root, not the link the policy
// was given.
TEST_F(PathFixture, RootReachedThroughALink) {
  auto r = validate_path(policy(true, base_ / "link_root"), "1", "src/a.ts");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, root_ / "src/a.ts");
  auto refused = validate_path(policy(true, base_ / "link_root"), "1", "../outside.txt");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().data.value("message", "").find("project root '" + root_.string() + "'"), std::string::npos);
}

TEST_F(PathFixture, RelativePathsLandUnderTheRootEvenUnrestricted) {
  // The process's working directory must never decide where a relative path goes.
  auto r = validate_path(policy(false), "1", "src/a.ts");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, root_ / "src/a.ts");
  auto escape = validate_path(policy(false), "1", "../../etc/passwd");
  ASSERT_TRUE(escape);
  // Path equality compares components without resolving them, so this holds only if the dot-dots
  // are kept after the join.
  EXPECT_EQ(*escape, root_ / "../../etc/passwd");
  auto abs = validate_path(policy(false), "1", "/etc/hosts");
  ASSERT_TRUE(abs);
  EXPECT_EQ(*abs, fs::path("/etc/hosts"));

  // With no root there is nothing to join to, and the relative path comes back as given.
  PathPolicy no_root;
  auto unchanged = validate_path(no_root, "1", "../../etc/passwd");
  ASSERT_TRUE(unchanged);
  EXPECT_EQ(*unchanged, fs::path("../../etc/passwd"));
}

TEST_F(PathFixture, DeletedRootFallsBackToTheConfiguredText) {
  // This directory is never created, so it has no canonical form and the result must be built from
  // the configured path as it stands.
  fs::path gone = base_ / "gone";
  auto r = validate_path(policy(true, gone), "1", "a.ts");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, gone / "a.ts");
}

TEST(NormalizePath, Lexical) {
  const std::pair<const char*, const char*> cases[] = {
      {"/p/./q/../r", "/p/r"}, {"/../x", "/../x"}, {"/../..", "/"}, {"a/b/../../..", ".."},
      {"a//b/", "a/b"},        {"/", "/"},         {"./a", "a"},
  };
  // fs::path equality tells "a/b/" from "a/b", so the dropped trailing slash is really checked. In
  // "a/b/../../.." two dot-dots cancel b and a, and the third stays.
  for (auto [in, out] : cases) EXPECT_EQ(normalize_path(in), fs::path(out)) << in;
}

TEST_F(PathFixture, LenientCanonicalFormsAndMatching) {
  EXPECT_EQ(canonical_or_parent_joined(base_ / "link_root/src/a.ts"), root_ / "src/a.ts");
  // A deleted file keeps its directory's canonical form.
  EXPECT_EQ(canonical_or_parent_joined(base_ / "link_root/src/deleted.ts"), root_ / "src/deleted.ts");
  // Where not even the parent exists, the path comes back unchanged.
  EXPECT_EQ(canonical_or_parent_joined("/nonexistent/qor/a/b"), fs::path("/nonexistent/qor/a/b"));

  EXPECT_TRUE(path_matches(root_ / "src/a.ts", root_ / "src/a.ts"));
  EXPECT_TRUE(path_matches(root_ / "src/a.ts", base_ / "link_root/src/a.ts"));
  EXPECT_FALSE(path_matches(root_ / "src/a.ts", root_ / "src/missing.ts"));

  // Without a git directory the exclude file is looked for in the root's own .git; a given one
  // takes its place, so the root's file no longer matches.
  EXPECT_TRUE(ignore::is_git_exclude_file(std::nullopt, root_, root_ / ".git/info/exclude"));
  EXPECT_TRUE(ignore::is_git_exclude_file(fs::path("/repo/.git"), root_, "/repo/.git/info/exclude"));
  EXPECT_FALSE(ignore::is_git_exclude_file(fs::path("/repo/.git"), root_, root_ / ".git/info/exclude"));
}

}  // namespace
}  // namespace qor::context
