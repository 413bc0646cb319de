// A streamed replacement: the target changes only on a commit that succeeds, and the temporary file
// never outlives the replacement, whichever way it ends.
#include "support/fs_atomic.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "temp_dir.h"

namespace qor::fs_atomic {
namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

struct StreamCase {
  const char* name;
  bool commit;             // false: the replacement is dropped after the write
  const char* target;      // relative to the scratch directory
  std::optional<StreamedReplacement::Step> failure;  // what the commit reports, if it fails
  const char* want_old;    // what "old" holds afterwards
};

TEST(StreamedReplacement, TargetChangesOnlyOnASuccessfulCommitAndTheTemporaryFileGoes) {
  const StreamCase cases[] = {
      {"committed", true, "old", std::nullopt, "new"},
      {"dropped before the commit", false, "old", std::nullopt, "before"},
      {"rename into a missing directory", true, "missing/old", StreamedReplacement::Step::Rename, "before"},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    std::ofstream(dir / "old") << "before";
    {
      auto out = StreamedReplacement::open(dir / "old.tmp", {.mode = 0600, .sync = false});
      ASSERT_TRUE(out.has_value()) << c.name;
      ASSERT_TRUE(write_all(out->fd(), "new").has_value()) << c.name;
      if (c.commit) {
        auto done = out->commit(dir / c.target);
        EXPECT_EQ(done.has_value(), !c.failure) << c.name;
        if (!done && c.failure) EXPECT_EQ(done.error().step, *c.failure) << c.name;
      }
    }
    EXPECT_EQ(read_text(dir / "old"), c.want_old) << c.name;
    EXPECT_FALSE(fs::exists(dir / "old.tmp")) << c.name;
  }
}

TEST(StreamedReplacement, OpenNeitherFollowsALinkNorTakesAnExistingFileWhenExclusive) {
  test::TempDir dir;
  std::ofstream(dir / "elsewhere") << "kept";
  fs::create_symlink(dir / "elsewhere", dir / "link.tmp");
  EXPECT_FALSE(StreamedReplacement::open(dir / "link.tmp").has_value());
  EXPECT_EQ(read_text(dir / "elsewhere"), "kept");

  std::ofstream(dir / "taken.tmp") << "someone else's";
  auto out = StreamedReplacement::open(dir / "taken.tmp", {.exclusive = true});
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error(), std::errc::file_exists);
  EXPECT_EQ(read_text(dir / "taken.tmp"), "someone else's") << "a failed open leaves what was there";
}

}  // namespace
}  // namespace qor::fs_atomic
