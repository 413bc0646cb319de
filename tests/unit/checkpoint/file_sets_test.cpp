// Which files a checkpoint request names: each one checked by the caller's rules (the first refusal
// ends the call), and the listing's order, component by component.
#include "checkpoint/file_sets.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qor::checkpoint {
namespace {

namespace fs = std::filesystem;

Checkpoint checkpoint_of(const std::vector<std::string>& files) {
  Checkpoint cp;
  cp.name = "cp";
  for (const auto& f : files) cp.files[f] = FileSnapshot{};
  return cp;
}

// Admits every path under /p as it is and refuses the rest; records what it was asked.
struct RecordingCheck {
  std::vector<std::string> asked;
  paths::PathCheck check() {
    return [this](std::string_view path) -> tl::expected<fs::path, error::QorError> {
      asked.emplace_back(path);
      if (path.substr(0, 3) != "/p/") return tl::unexpected(error::Refusal{"path_outside_root", std::string(path)});
      return fs::path(path);
    };
  }
};

TEST(ListedPaths, AbsoluteNormalisedAndOrderedByComponent) {
  const struct {
    const char* name;
    std::vector<std::string> files;
    std::vector<std::string> want;
  } cases[] = {
      // As text "/p/a-b" sorts first ('-' before '/'); by component "a" comes before "a-b".
      {"component_order", {"/p/a-b", "/p/a/b"}, {"/p/a/b", "/p/a-b"}},
      {"dots_folded", {"/p/x/../c", "/p/./a"}, {"/p/a", "/p/c"}},
      {"none", {}, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& p : listed_paths(checkpoint_of(c.files))) got.push_back(p.string());
    EXPECT_EQ(got, c.want) << c.name;
  }
  const auto relative = listed_paths(checkpoint_of({"rel.txt"}));
  ASSERT_EQ(relative.size(), 1u);
  EXPECT_EQ(relative[0], fs::current_path() / "rel.txt") << "a relative path is taken against the working directory";
}

TEST(FileSets, EveryPathCheckedAndTheFirstRefusalEndsTheCall) {
  const struct {
    const char* name;
    std::vector<std::string> files;
    std::vector<std::string> asked;  // in the order the check saw them
    const char* refused;             // the refused path, or "" when all pass
  } cases[] = {
      {"all_admitted", {"/p/a", "/p/b"}, {"/p/a", "/p/b"}, ""},
      {"stops_at_the_first_refusal", {"/p/a", "/q/b", "/q/c"}, {"/p/a", "/q/b"}, "/q/b"},
  };
  backup::BackupStore backups;
  for (const auto& c : cases) {
    RecordingCheck take;
    auto taken = files_to_take(c.files, backups, "s1", take.check());
    EXPECT_EQ(take.asked, c.asked) << c.name;
    // A checkpoint's files come in path order, so the restore's check sees them sorted.
    RecordingCheck restore;
    auto restored = files_to_restore(checkpoint_of(c.files), restore.check());
    EXPECT_EQ(restore.asked, c.asked) << c.name;
    for (const auto* got : {&taken, &restored}) {
      if (*c.refused) {
        ASSERT_FALSE(*got) << c.name;
        EXPECT_EQ(got->error().code(), "path_outside_root") << c.name;
        EXPECT_EQ(got->error().message(), c.refused) << c.name;
      } else {
        ASSERT_TRUE(*got) << c.name;
        EXPECT_EQ(got->value(), std::vector<fs::path>(c.files.begin(), c.files.end())) << c.name;
      }
    }
  }
  RecordingCheck none;
  auto untracked = files_to_take({}, backups, "s1", none.check());
  ASSERT_TRUE(untracked);
  EXPECT_TRUE(untracked->empty()) << "no files named and none tracked: nothing to take";
}

}  // namespace
}  // namespace qor::checkpoint
