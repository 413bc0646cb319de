// The file-system probes inside a probe scope answer from directory listings and from their
// parents' canonical forms; every answer must be the one the file system gives a path asked
// directly: plain files and directories, links to either (also through a linked directory), broken
// links, missing names and missing directories, "..", a trailing slash, a relative path.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "callgraph/fs_probe.h"
#include "storage_test_support.h"
#include "temp_dir.h"

namespace qor::callgraph {
namespace {

namespace fs = std::filesystem;

struct Probe {
  bool regular;
  bool directory;
  std::optional<std::string> canonical;
  bool operator==(const Probe&) const = default;
};

Probe probe(const fs::path& p) {
  auto canonical = canonical_at(p);
  return Probe{regular_file_at(p), directory_at(p), canonical ? std::optional(canonical->native()) : std::nullopt};
}

std::string shown(const Probe& p) {
  return std::string(p.regular ? "file " : "") + (p.directory ? "dir " : "") + p.canonical.value_or("(no canonical)");
}

TEST(FsProbe, ScopedAnswersEqualDirectOnes) {
  test::TempDir dir;
  test::make_tree(dir.path(), {"real/a.ts", "real/sub/b.ts", "other/c.ts"});
  fs::create_directory_symlink("real", dir / "linked");
  fs::create_symlink("real/a.ts", dir / "a_link.ts");
  fs::create_symlink("nowhere.ts", dir / "broken.ts");
  fs::create_directory_symlink("../other", dir / "real/up");

  const char* kPaths[] = {
      "real/a.ts",       "real",           "real/sub",         "linked/a.ts",    "linked/sub/b.ts", "linked",
      "a_link.ts",       "broken.ts",      "missing.ts",       "gone/x/y.ts",    "real/../other/c.ts",
      "linked/../other", "real/up/c.ts",   "real/sub/",        "real/a.ts/x",    "real/./a.ts",     "real/sub/..",
  };
  // Outside every scope each probe asks the file system itself.
  std::vector<Probe> direct;
  for (const char* p : kPaths) direct.push_back(probe(dir / p));
  EXPECT_TRUE(direct[0].regular && direct[1].directory && direct[3].canonical == (dir / "real/a.ts").native());
  for (int round = 0; round < 2; ++round) {
    ProbeCache probes;
    ProbeScope scope(probes);
    // The second round asks in the opposite order: a parent is then met after its children.
    for (std::size_t k = 0; k < std::size(kPaths); ++k) {
      const std::size_t i = round == 0 ? k : std::size(kPaths) - 1 - k;
      const Probe scoped = probe(dir / kPaths[i]);
      EXPECT_EQ(scoped, direct[i]) << kPaths[i] << " round " << round << ": " << shown(scoped) << " vs "
                                   << shown(direct[i]);
      EXPECT_EQ(probe(dir / kPaths[i]), scoped) << kPaths[i] << ": asked again in the same scope";
    }
  }
  // A caller that keeps the last parent's answers from one path to the next, in a fresh scope (so
  // that every answer is worked out with them) and in both orders.
  for (int round = 0; round < 2; ++round) {
    ProbeCache probes;
    ProbeScope scope(probes);
    detail::ParentAnswers kept;
    for (std::size_t k = 0; k < std::size(kPaths); ++k) {
      const std::size_t i = round == 0 ? k : std::size(kPaths) - 1 - k;
      auto canonical = canonical_at(dir / kPaths[i], kept);
      EXPECT_EQ(canonical ? std::optional(canonical->native()) : std::nullopt, direct[i].canonical)
          << kPaths[i] << " round " << round << " with the parent's answers kept";
    }
  }
}

TEST(FsProbe, RelativePathsAnswerLikeTheFileSystem) {
  test::TempDir dir;
  test::make_tree(dir.path(), {"real/a.ts"});
  const fs::path before = fs::current_path();
  fs::current_path(dir.path());
  Probe scoped, direct;
  {
    ProbeCache probes;
    ProbeScope scope(probes);
    scoped = probe("real/a.ts");
  }
  direct = probe("real/a.ts");
  fs::current_path(before);
  EXPECT_EQ(scoped, direct) << shown(scoped) << " vs " << shown(direct);
  EXPECT_TRUE(scoped.regular);
}

// Every spelling of one directory is answered from one listing, read once per scope; a directory
// that is missing or is a file is not listed.
TEST(FsProbe, SpellingsOfADirectoryShareOneListing) {
  test::TempDir dir;
  test::make_tree(dir.path(), {"real/a.ts", "real/sub/b.ts", "other/c.ts"});
  fs::create_directory_symlink("real", dir / "linked");
  ProbeCache probes;
  const DirectoryEntries* real = &directory_listing(probes, (dir / "real").native());
  ASSERT_TRUE(real->listed);
  EXPECT_EQ(real->types.count("a.ts"), 1u);
  for (const char* spelled : {"real/.", "real/", "linked", "other/../real", "real/sub/..", "linked/./"}) {
    EXPECT_EQ(&directory_listing(probes, (dir / spelled).native()), real) << spelled;
  }
  for (const char* unlisted : {"missing", "real/a.ts", "missing/.."}) {
    EXPECT_FALSE(directory_listing(probes, (dir / unlisted).native()).listed) << unlisted;
  }
}

}  // namespace
}  // namespace qor::callgraph
