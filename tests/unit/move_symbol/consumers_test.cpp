#include "move_symbol/consumers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qor::move_symbol {
namespace {

namespace fs = std::filesystem;

TEST(MoveSymbolPaths, ListsCallersAbsoluteWithoutTheTwoFilesOfTheMove) {
  std::vector<CallerGroup> groups = {{"src/a.ts", {}}, {"/q/b.ts", {}}, {"src/s.ts", {}}, {"src/d.ts", {}}};
  EXPECT_EQ(consumer_paths(groups, "/p", "/p/src/s.ts", "/p/src/d.ts"),
            (std::vector<fs::path>{"/p/src/a.ts", "/q/b.ts"}));
  std::vector<fs::path> paths = {"/p/b/c.ts", "/p/b", "/p/a-b.ts", "/p/a/z.ts"};
  sort_paths(paths);
  // Component by component: "/p/a/z.ts" before "/p/a-b.ts" since "a" < "a-b".
  EXPECT_EQ(paths, (std::vector<fs::path>{"/p/a/z.ts", "/p/a-b.ts", "/p/b", "/p/b/c.ts"}));
}

TEST(MoveSymbolWalkFilter, SkipsHeavyDirectoriesByExactName) {
  const auto entry = [](std::string name, ignore::FileType type) {
    return ignore::Entry{"/p/" + name, type, 1};
  };
  EXPECT_FALSE(walk_dir_filter(entry("build", ignore::FileType::Dir)));
  EXPECT_FALSE(walk_dir_filter(entry("node_modules", ignore::FileType::Dir)));
  EXPECT_TRUE(walk_dir_filter(entry("Build", ignore::FileType::Dir)));
  EXPECT_TRUE(walk_dir_filter(entry("node_modules2", ignore::FileType::Dir)));
  EXPECT_TRUE(walk_dir_filter(entry("dist", ignore::FileType::File)));
}

}  // namespace
}  // namespace qor::move_symbol
