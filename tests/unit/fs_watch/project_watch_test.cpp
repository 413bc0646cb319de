// What a project watch covers, and the switch that keeps tests from starting the real watcher.
#include "fs_watch/project_watch.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "ignore/matcher.h"
#include "storage_test_support.h"

namespace qor::fs_watch {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// The root is made canonical so that it is spelled the way the matcher spells its own resolved
// root. Names match as whole components at any depth: "src/node_modules" is dropped, while
// "targets" and ".github" stay.
TEST(ProjectWatchFilter, SkipsHeavyExcludedAndIgnoredDirectories) {
  TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  test::write_file(root / ".gitignore", "generated/\n");
  // The third value is a set optional holding no path, meaning "no global excludes file". Left
  // unset, it would make the matcher ask git and let the developer's own rules into the result.
  auto matcher = ignore::IgnoreMatcher::build({root, std::nullopt, std::optional<fs::path>{}});
  const auto watched = project_watch_filter(matcher);
  const std::pair<const char*, bool> cases[] = {
      {"src", true},           {"src/deep", true},     {".github", true},  {"targets", true},
      {"node_modules", false}, {"src/node_modules", false}, {".git", false}, {"target", false},
      {"build", false},        {"dist", false},        {".venv", false},   {"__pycache__", false},
      {".opencode", false},    {"generated", false},   {"src/generated", false},
  };
  for (auto [rel, expected] : cases) EXPECT_EQ(watched(root / rel), expected) << rel;
  // A root below a directory of an excluded name is still a project.
  EXPECT_TRUE(project_watch_filter(nullptr)("/work/target/app/src"));
}

// The comparison is with the exact text "1", so "true" still starts the watcher. An rx that tests
// true is the sign of a start.
TEST(StartFileWatcher, OnlyExactlyOneDisablesIt) {
  TempDir dir;
  const std::pair<const char*, bool> cases[] = {{"1", false}, {"true", true}, {"0", true}};
  for (auto [value, starts] : cases) {
    ProjectWatcher watcher;
    ::setenv("QOR_TEST_DISABLE_FILE_WATCHER", value, 1);
    start_file_watcher(watcher, dir.path(), std::nullopt, nullptr);
    EXPECT_EQ(static_cast<bool>(watcher.rx), starts) << value;
    // Called after a disabled start too, so stop() must cope with a watcher that was not started.
    watcher.stop();
    EXPECT_FALSE(watcher.rx);
  }
  ::unsetenv("QOR_TEST_DISABLE_FILE_WATCHER");
}

}  // namespace
}  // namespace qor::fs_watch
