// A stored Tier-2 report against the files as they are now: an edit, a new file or a vanished one
// make it stale; a touch that keeps the bytes, or an edit restored byte for byte, does not.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "inspect/cache/aggregate_freshness.h"
#include "parser/file_stamp.h"
#include "temp_dir.h"

namespace qor::inspect::manager {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

StoredStamp stamp_of(const fs::path& root, const std::string& rel) {
  auto file = parser::read_source_file(root / rel);
  EXPECT_TRUE(file);
  return {rel, file ? file->stamp : parser::FileStamp{}};
}

struct Project {
  test::TempDir dir;
  std::vector<StoredStamp> stored;
  Project() {
    write(dir / "a.ts", "export const a = 1;\n");
    write(dir / "b.py", "def b():\n    pass\n");
    stored = {stamp_of(dir.path(), "a.ts"), stamp_of(dir.path(), "b.py")};
  }
  bool fresh(const std::vector<std::string>& candidates) {
    std::vector<fs::path> files;
    for (const auto& c : candidates) files.push_back(dir / c);
    FreshnessMemo memo;
    return aggregate_is_fresh(dir.path(), stored, candidate_file_map(dir.path(), files), memo);
  }
};

TEST(AggregateFreshness, FilesAgainstTheirStoredStamps) {
  {
    Project p;
    EXPECT_TRUE(p.fresh({"a.ts", "b.py"}));
  }
  {
    Project p;  // same size, new content (a stamp's size and time alone would not see it)
    write(p.dir / "a.ts", "export const b = 1;\n");
    fs::last_write_time(p.dir / "a.ts", fs::last_write_time(p.dir / "b.py"));
    EXPECT_FALSE(p.fresh({"a.ts", "b.py"}));
  }
  {
    Project p;  // touched: new modification time, same bytes
    fs::last_write_time(p.dir / "a.ts", fs::last_write_time(p.dir / "a.ts") + std::chrono::hours(1));
    EXPECT_TRUE(p.fresh({"a.ts", "b.py"}));
  }
  {
    Project p;  // a new file without a contribution
    write(p.dir / "c.go", "package c\n");
    EXPECT_FALSE(p.fresh({"a.ts", "b.py", "c.go"}));
  }
  {
    Project p;  // a stored file that is no longer a candidate
    EXPECT_FALSE(p.fresh({"a.ts"}));
  }
  {
    Project p;  // a stored file deleted while still listed
    fs::remove(p.dir / "b.py");
    EXPECT_FALSE(p.fresh({"a.ts", "b.py"}));
  }
  {
    Project p;  // no candidates at all: fresh whatever is stored
    fs::remove(p.dir / "a.ts");
    EXPECT_TRUE(p.fresh({}));
  }
}

TEST(AggregateFreshness, MemoAnswersOncePerPathAndStamp) {
  Project p;
  FreshnessMemo memo;
  const fs::path a = p.dir / "a.ts";
  EXPECT_TRUE(memo.matches(a, p.stored[0].stamp));
  write(a, "changed later, within the same call\n");
  EXPECT_TRUE(memo.matches(a, p.stored[0].stamp));  // the call's first answer stands
  EXPECT_FALSE(memo.matches(a, p.stored[1].stamp));  // another stamp is another question
  FreshnessMemo fresh_memo;
  EXPECT_FALSE(fresh_memo.matches(a, p.stored[0].stamp));
}

// Across calls a file is trusted without a read only while its status is exactly the one seen
// before its bytes matched, and only when it had last changed well before that read.
TEST(AggregateFreshness, VerifiedFilesTrustOnlyAnUnmovedSettledStatus) {
  using Status = VerifiedFiles::Status;
  const auto later = std::chrono::system_clock::now() + std::chrono::hours(1);
  const std::int64_t changed = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::system_clock::now().time_since_epoch()).count();
  const Status seen{1, 2, 20, changed, changed};
  struct Case {
    const char* what;
    Status now;
    bool trusted;
  } cases[] = {
      {"same status", seen, true},
      {"another size", {1, 2, 21, changed, changed}, false},
      {"modification time moved", {1, 2, 20, changed + 1, changed}, false},
      // An edit that put the old modification time back still moves the change time.
      {"change time moved", {1, 2, 20, changed, changed + 1}, false},
      {"replaced by another file", {1, 3, 20, changed, changed}, false},
      {"another device", {4, 2, 20, changed, changed}, false},
  };
  for (const Case& c : cases) {
    VerifiedFiles verified;
    verified.remember("k", seen, later);
    EXPECT_EQ(verified.still_verified("k", c.now), c.trusted) << c.what;
    EXPECT_FALSE(verified.still_verified("other", c.now)) << c.what;
  }
  // Read in the same tick as the last change: a second edit could leave the same status behind.
  VerifiedFiles verified;
  verified.remember("k", seen, std::chrono::system_clock::now());
  EXPECT_FALSE(verified.still_verified("k", seen));
}

TEST(AggregateFreshness, AFileJustWrittenIsReadAgainByTheNextCall) {
  Project p;
  VerifiedFiles verified;
  const fs::path a = p.dir / "a.ts";
  FreshnessMemo first(verified);
  EXPECT_TRUE(first.matches(a, p.stored[0].stamp));
  // Same size, old modification time put back: only a read sees it.
  const auto mtime = fs::last_write_time(a);
  write(a, "export const z = 1;\n");
  fs::last_write_time(a, mtime);
  FreshnessMemo second(verified);
  EXPECT_FALSE(second.matches(a, p.stored[0].stamp));
}

TEST(AggregateFreshness, CandidateMapKeysAreRootRelative) {
  const auto map = candidate_file_map("/p", {"/p/src/a.ts", "/elsewhere/b.ts"});
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map.at("src/a.ts"), fs::path("/p/src/a.ts"));
  EXPECT_EQ(map.at("/elsewhere/b.ts"), fs::path("/elsewhere/b.ts"));
}

}  // namespace
}  // namespace qor::inspect::manager
