#include "move_symbol/consumers.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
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

// Reached through a linked root, each walked file is named by its canonical path; a link to a file
// is not walked, nor are heavy directories, other languages or the two files of the move.
TEST(MoveSymbolWalk, ListsScriptFilesCanonicalBelowALinkedRoot) {
  char tmpl[] = "/tmp/qor-move-walk-XXXXXX";
  const fs::path base = fs::canonical(::mkdtemp(tmpl));
  const fs::path real = base / "real";
  for (const char* dir : {"src/deep", "node_modules/pkg"}) fs::create_directories(real / dir);
  for (const char* file : {"src/a.ts", "src/deep/b.tsx", "c.js", "src/s.ts", "src/d.ts", "notes.md",
                           "node_modules/pkg/i.js"}) {
    std::ofstream(real / file) << "export {};\n";
  }
  fs::create_symlink(real / "src" / "a.ts", real / "src" / "linked.ts");
  fs::create_directory_symlink(real, base / "link");

  std::vector<fs::path> out;
  walk_project_sources(base / "link", out, real / "src" / "s.ts", real / "src" / "d.ts");
  sort_paths(out);
  EXPECT_EQ(out, (std::vector<fs::path>{real / "c.js", real / "src" / "a.ts", real / "src" / "deep" / "b.tsx"}));
  fs::remove_all(base);
}

}  // namespace
}  // namespace qor::move_symbol
