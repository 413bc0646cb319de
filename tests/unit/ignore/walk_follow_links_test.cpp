/*
 * Walks one small tree of links with link following off and then on, and compares the reported
 * paths and types with one expected map. Each setting goes through both the serial and the
 * parallel walker, and both must match that map. Results are keyed by path, so neither the order
 * of entries nor a repeated report is checked.
 */
#include "ignore/walk.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <mutex>

#include "bridge_test_support.h"
#include "storage_test_support.h"

namespace qor::ignore {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::touch;

TEST(Walker, FollowingLinksReportsWhatTheyNameAndStopsAtCycles) {
  TempDir t;
  touch(t.path() / "d/f");
  touch(t.path() / "target.txt");
  // The link names its own parent directory, so following it blindly would descend through
  // d/loop/loop without end.
  fs::create_directory_symlink(t.path() / "d", t.path() / "d/loop");
  fs::create_symlink(t.path() / "target.txt", t.path() / "d/file_link");
  fs::create_symlink(t.path() / "gone", t.path() / "d/dangling");
  for (bool follow : {false, true}) {
    WalkOptions opts;
    opts.rules.git_ignore = opts.rules.git_exclude = opts.rules.git_global = opts.rules.dot_ignore = false;
    opts.global_excludes.emplace();
    opts.parents = false;
    opts.follow_links = follow;
    std::map<std::string, FileType> seen;
    Walker(t.path() / "d", opts).run([&](const Entry& e) {
      seen[fs::path(e.path).lexically_relative(t.path()).string()] = e.type;
      return true;
    });
    using F = FileType;
    // Only d/file_link changes type with the setting. The loop and the dangling link stay Symlink
    // even when links are followed.
    const std::map<std::string, FileType> expected = {
        {"d", F::Dir}, {"d/f", F::File}, {"d/loop", F::Symlink},
        {"d/file_link", follow ? F::File : F::Symlink}, {"d/dangling", F::Symlink}};
    EXPECT_EQ(seen, expected) << "follow " << follow;
    std::mutex mu;
    std::map<std::string, FileType> seen_parallel;
    Walker(t.path() / "d", opts).run_parallel([&](std::size_t, const Entry& e) {
      // Callbacks may run on several threads at once, and std::map does not allow concurrent
      // writes.
      std::lock_guard lock(mu);
      seen_parallel[fs::path(e.path).lexically_relative(t.path()).string()] = e.type;
      return true;
    });
    EXPECT_EQ(seen_parallel, expected) << "parallel, follow " << follow;
  }
}

}  // namespace
}  // namespace qor::ignore
