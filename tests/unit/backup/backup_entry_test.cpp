#include <gtest/gtest.h>

#include <unistd.h>

#include "backup/entry.h"
#include "backup/store.h"
#include "bridge_test_support.h"
#include "storage_test_support.h"
#include "support/paths.h"

namespace qor::backup {
namespace {

namespace fs = std::filesystem;

TEST(BackupNumber, ReadsOnlyPrefixedUnsignedDecimals) {
  struct Case {
    const char* id;
    std::optional<std::uint64_t> want;
  } cases[] = {
      {"backup-0", 0},
      {"backup-41", 41},
      {"disk-7", 7},
      {"backup-+12", 12},
      {"backup-18446744073709551615", 18446744073709551615ull},
      {"backup-18446744073709551616", std::nullopt},  // overflow
      {"backup-", std::nullopt},
      {"backup-+", std::nullopt},
      {"backup--1", std::nullopt},
      {"backup- 1", std::nullopt},
      {"backup-1a", std::nullopt},
      {"snap-1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_backup_number(c.id), c.want) << c.id;
}

TEST(BackupOrder, DecimalRoundTripAndStrictParsing) {
  const Order big = make_order(1'790'000'000'000'000'000ull, 42);
  const std::string text = order_to_decimal(big);
  EXPECT_EQ(text.size(), 28u);  // a backup of 2026 has a 28-digit order
  EXPECT_EQ(parse_order_decimal(text), big);
  EXPECT_EQ(order_to_decimal(0), "0");
  EXPECT_EQ(order_to_decimal(~Order(0)), "340282366920938463463374607431768211455");
  EXPECT_EQ(parse_order_decimal("340282366920938463463374607431768211455"), ~Order(0));
  EXPECT_EQ(parse_order_decimal("340282366920938463463374607431768211456"), std::nullopt);
  EXPECT_EQ(parse_order_decimal("+12"), Order(12));
  for (const char* bad : {"-12", "12a", "", "+"}) EXPECT_EQ(parse_order_decimal(bad), std::nullopt) << bad;
  // Orders grow with time; within one nanosecond, with the id.
  EXPECT_LT(make_order(5, 9), make_order(6, 0));
  EXPECT_LT(make_order(5, 1), make_order(5, 2));
  EXPECT_EQ(make_order(0, 7), Order(7));  // a clock before the epoch leaves the id alone
  EXPECT_EQ(fallback_order(0, 2), Order(2));
  EXPECT_EQ(fallback_order(~0ull, 0), make_order(~0ull, 0));  // saturated
}

TEST(BackupPaths, LexicalNormalisation) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"/a/./b/../c", "/a/c"}, {"/a/b/..", "/a"}, {"/../x", "/../x"}, {"/a/../../x", "/../x"}, {"/a//b/", "/a/b"},
  };
  for (const auto& c : cases) EXPECT_EQ(paths::normalize_lexically(c.in), fs::path(c.want)) << c.in;
}

TEST(BackupPaths, MissingAncestorsDeepestFirst) {
  test::TempDir tmp;
  EXPECT_EQ(missing_ancestors(tmp / "x/y/z"),
            (std::vector<fs::path>{tmp / "x/y/z", tmp / "x/y", tmp / "x"}));
  EXPECT_TRUE(missing_ancestors(tmp.path()).empty());
  EXPECT_TRUE(missing_ancestors({}).empty());
}

TEST(BackupPaths, LenientCanonicalFormKeepsNamesBelowTheDeepestResolvableAncestor) {
  test::TempDir tmp;
  fs::create_directories(tmp / "real");
  fs::create_directory_symlink(tmp / "real", tmp / "link");
  EXPECT_EQ(paths::canonical_or_resolved_ancestor_joined(tmp / "link/missing/file.txt"), tmp / "real/missing/file.txt");
  // ".." below the resolvable ancestor is dropped, not applied.
  EXPECT_EQ(paths::canonical_or_resolved_ancestor_joined(tmp / "real/gone/../x"), tmp / "real/gone/x");
}

TEST(BackupKey, ResolvesRelativePathsLinksAndDotSegments) {
  test::TempDir tmp;
  fs::create_directories(tmp / "a/b");
  fs::create_directories(tmp / "real");
  test::write_file(tmp / "a/c", "x");
  fs::create_directory_symlink(tmp / "real", tmp / "dirlink");
  fs::create_symlink("nowhere", tmp / "real/dangling");

  EXPECT_EQ(BackupStore::normalize_backup_key(tmp / "a/./b/../c"), tmp / "a/c");
  // A link is backed up as itself, under its resolved directory; its target is not followed.
  EXPECT_EQ(BackupStore::normalize_backup_key(tmp / "dirlink/dangling"), tmp / "real/dangling");
  // A file that does not exist yet keeps its name under the resolved directory.
  EXPECT_EQ(BackupStore::normalize_backup_key(tmp / "dirlink/new.txt"), tmp / "real/new.txt");

  const fs::path old_cwd = fs::current_path();
  fs::current_path(tmp / "a");
  EXPECT_EQ(BackupStore::normalize_backup_key("c"), tmp / "a/c");
  fs::current_path(old_cwd);
}

// The memo resolves each directory once but must give every file the key it has alone: a link
// keeps its own name, a file through a linked directory gets the resolved one, and a directory,
// a missing file or a relative path take the one-file road.
TEST(BackupKey, MemoGivesEachFileItsOwnKey) {
  test::TempDir tmp;
  fs::create_directories(tmp / "a/sub");
  fs::create_directories(tmp / "real");
  test::write_file(tmp / "a/c", "x");
  test::write_file(tmp / "real/f", "x");
  test::write_file(tmp / "real/g", "x");
  fs::create_directory_symlink(tmp / "real", tmp / "dirlink");
  fs::create_symlink("f", tmp / "real/filelink");
  fs::create_symlink("nowhere", tmp / "real/dangling");
  struct Case {
    fs::path in;
    fs::path want;
  };
  const std::vector<Case> cases = {
      {tmp / "dirlink/f", tmp / "real/f"},
      {tmp / "dirlink/g", tmp / "real/g"},
      {tmp / "dirlink/filelink", tmp / "real/filelink"},
      {tmp / "dirlink/dangling", tmp / "real/dangling"},
      {tmp / "dirlink/new.txt", tmp / "real/new.txt"},
      {tmp / "real/f", tmp / "real/f"},
      {tmp / "a/./sub/../c", tmp / "a/c"},
      {tmp / "a/sub/../c", tmp / "a/c"},
      {tmp / "a/sub", tmp / "a/sub"},
      {tmp / "a/sub/..", tmp / "a"},
  };
  BackupStore::KeyMemo memo;
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& c : cases) {
      EXPECT_EQ(memo.key_of(c.in), c.want) << c.in;
      EXPECT_EQ(memo.key_of(c.in), BackupStore::normalize_backup_key(c.in)) << c.in;
    }
  }
  const fs::path old_cwd = fs::current_path();
  fs::current_path(tmp / "a");
  EXPECT_EQ(memo.key_of("c"), tmp / "a/c");
  fs::current_path(old_cwd);
}

TEST(BackupEntryText, DerivedFromKind) {
  BackupEntry e;
  e.content = "ok\xff";
  EXPECT_EQ(e.text(), "ok\xEF\xBF\xBD");
  e.kind = BackupKind::Symlink;
  e.link_target = "target";
  EXPECT_EQ(e.text(), "target");
  e.kind = BackupKind::Tombstone;
  EXPECT_EQ(e.text(), "");
}

}  // namespace
}  // namespace qor::backup
