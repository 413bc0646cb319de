// The project key: two checkouts of one history share it; outside git it follows the canonical path.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "bridge_test_support.h"
#include "storage/layout.h"
#include "support/hash.h"
#include "support/git.h"
#include "support/process.h"
#include "storage/project_key.h"

namespace qor::storage {
namespace {

namespace fs = std::filesystem;

using test::TempDir;

// Checks that the project key is the first 16 hex digits of a SHA-256, taken over the root commit
// ids inside a repository and over the canonical path outside one. Real repositories are built in
// scratch directories through git(), which passes an identity on the command line so that commits
// need no user configuration. The last test takes a key and checks which base directory it is
// placed under.
void git(const fs::path& dir, std::vector<std::string> args) {
  std::vector<std::string> full = {"-C", dir.string(), "-c", "user.name=t", "-c", "user.email=t@t"};
  full.insert(full.end(), args.begin(), args.end());
  auto out = process::run("git", full);
  ASSERT_TRUE(out && out->success()) << (out ? out->err : out.error().message);
}

TEST(ProjectKey, OutsideGitHashesTheCanonicalPath) {
  TempDir t;
  fs::create_directory(t.path() / "plain");
  fs::create_directory_symlink(t.path() / "plain", t.path() / "link");
  std::string key = project_cache_key(t.path() / "plain");
  EXPECT_EQ(key, hash::sha256_hex((t.path() / "plain").string()).substr(0, 16));
  // The link's own name differs, so equal keys show that the symlink is resolved before hashing.
  EXPECT_EQ(project_cache_key(t.path() / "link"), key);
}

TEST(ProjectKey, TwoRootCommitsAndAClone) {
  TempDir t;
  auto repo = t.path() / "repo";
  git(t.path(), {"init", "-q", "-b", "main", repo.string()});
  git(repo, {"commit", "-q", "--allow-empty", "-m", "one"});
  git(repo, {"checkout", "-q", "--orphan", "other"});
  // The message has to differ from the first commit's: with the same empty tree, identity and
  // second, an equal message would give an equal commit id.
  git(repo, {"commit", "-q", "--allow-empty", "-m", "two"});
  git(repo, {"checkout", "-q", "main"});
  git(repo, {"merge", "-q", "--allow-unrelated-histories", "-m", "join", "other"});
  auto roots = git::output(repo, {"rev-list", "--max-parents=0", "HEAD"});
  ASSERT_TRUE(roots);
  EXPECT_NE(roots->find('\n'), std::string::npos);  // two ids, one per line
  std::string key = project_cache_key(repo);
  EXPECT_EQ(key, hash::sha256_hex(*roots).substr(0, 16));
  git(t.path(), {"clone", "-q", repo.string(), (t.path() / "clone").string()});
  // A clone keeps the commit ids, so its roots and key are the same though its path differs.
  EXPECT_EQ(project_cache_key(t.path() / "clone"), key);
}

TEST(ProjectKey, RunGitTreatsBlankOutputAsNothing) {
  TempDir t;
  EXPECT_FALSE(git::output(t.path(), {"rev-parse", "HEAD"}));        // not a repository
  EXPECT_FALSE(git::output(t.path(), {"var", "GIT_NONEXISTENT_X"}));  // failing command
}

TEST(ProjectKey, CacheDirPrefersTheEnvironmentOverTheStorageDirectory) {
  TempDir t;
  std::string key = project_cache_key(t.path());
  const char* saved = std::getenv("QOR_CACHE_DIR");
  std::string saved_value = saved ? saved : "";
  ::setenv("QOR_CACHE_DIR", "/c", 1);
  EXPECT_EQ(cache_dir_for_project(t.path(), fs::path("/s")), fs::path("/c/index") / key);
  ::unsetenv("QOR_CACHE_DIR");
  EXPECT_EQ(cache_dir_for_project(t.path(), fs::path("/s")), fs::path("/s/index") / key);
  // Nothing to undo when the variable was unset at the start, since it was just removed above.
  if (saved) ::setenv("QOR_CACHE_DIR", saved_value.c_str(), 1);
}

}  // namespace
}  // namespace qor::storage
