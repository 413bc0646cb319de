/*
 * Checks how stored backups become entries again: from database rows together with their slot
 * files and meta.json, from the index on disk alone, and from a database list merged with a memory
 * list. Most tests write the store's files by hand into a temporary directory, so they pin down
 * the layout and the field names as well as the results. The two small builders, row and entry,
 * fill in only what a case needs. Writing a symlink entry back to disk is tested here too.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "backup/entry.h"
#include "backup/store.h"
#include "backup/stored.h"
#include "bridge_test_support.h"
#include "storage/path_hash.h"
#include "storage_test_support.h"

namespace qor::backup {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The tombstone flag is derived from the kind, so the two cannot disagree. Without a path the
// row's backup_path is left unset, which is what the failure test needs; description and
// created_at are fixed fillers.
db::BackupRow row(std::string id, std::string kind, std::optional<fs::path> backup_path, Order order = 1) {
  db::BackupRow r;
  r.backup_id = std::move(id);
  r.kind = std::move(kind);
  r.is_tombstone = r.kind == "tombstone";
  if (backup_path) r.backup_path = backup_path->string();
  r.order = order;
  r.description = "d";
  r.created_at = 7;
  return r;
}

TEST(EntriesFromRows, ReadsSlotsAndMetadata) {
  test::TempDir tmp;
  const fs::path dir = tmp / "f";
  fs::create_directories(dir);
  test::write_file(dir / "0.bak", "hello");
  test::write_file(dir / "1.bak", "slot-target");
  // The index holds the awkward values: 4294967296 is 2^32, one more than 32 bits can hold, and
  // the 5 among the created directories is not a string. backup-4 is left out on purpose.
  test::write_file(dir / "meta.json",
                   json{{"entries",
                         {{{"backup_id", "backup-1"}, {"mode", 33188}},
                          {{"backup_id", "backup-2"}, {"link_target", "meta-target"}, {"mode", 4294967296ull}},
                          {{"backup_id", "backup-3"}, {"created_dirs", {"/a/b", 5, "/a"}}}}}}
                       .dump());
  // Each row names its file directly. The tombstone points at meta.json itself, so an entry with
  // empty content shows that the file's text was not taken as content.
  std::vector<db::BackupRow> rows = {row("backup-1", "content", dir / "0.bak", 10),
                                     row("backup-2", "symlink", dir / "1.bak", 11),
                                     row("backup-3", "tombstone", dir / "meta.json", 12),
                                     row("backup-4", "symlink", dir / "1.bak", 13)};
  // The entry's timestamp is unsigned: a negative created_at has to become 0 rather than wrap
  // round to a huge number.
  rows[0].created_at = -5;
  rows[0].op_id = "op";
  auto entries = entries_from_rows(rows);
  ASSERT_TRUE(entries) << entries.error().message;
  ASSERT_EQ(entries->size(), 4u);
  const auto& c = (*entries)[0];
  EXPECT_EQ(c.kind, BackupKind::Content);
  EXPECT_EQ(c.content, "hello");
  EXPECT_EQ(c.mode, 33188u);
  EXPECT_EQ(c.timestamp, 0u);
  EXPECT_EQ(c.order, Order(10));
  EXPECT_EQ(c.op_id, "op");
  const auto& l = (*entries)[1];
  EXPECT_EQ(l.kind, BackupKind::Symlink);
  // Both sources name a target here; the one in meta.json wins over the slot's "slot-target".
  EXPECT_EQ(l.link_target, fs::path("meta-target"));
  EXPECT_EQ(l.mode, std::nullopt) << "a mode above 32 bits is dropped";
  const auto& t = (*entries)[2];
  EXPECT_EQ(t.kind, BackupKind::Tombstone);
  // The number is skipped without failing the row, and the remaining directories keep their order.
  EXPECT_EQ(t.created_dirs, (std::vector<fs::path>{"/a/b", "/a"}));
  EXPECT_TRUE(t.content.empty());
  const auto& bare = (*entries)[3];  // not in meta.json: target from the slot, no mode
  EXPECT_EQ(bare.link_target, fs::path("slot-target"));
  EXPECT_EQ(bare.mode, std::nullopt);
}

TEST(EntriesFromRows, FailuresEndTheWholeCall) {
  test::TempDir tmp;
  auto no_path = entries_from_rows({row("backup-7", "content", std::nullopt)});
  ASSERT_FALSE(no_path);
  EXPECT_EQ(no_path.error().message, "backup DB row backup-7 has no backup_path");
  // The system's error code and its text must both come through, so a caller can still tell a
  // missing slot from other failures.
  auto gone = entries_from_rows({row("backup-1", "content", tmp / "missing/0.bak")});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code, std::errc::no_such_file_or_directory);
  EXPECT_EQ(gone.error().message, "No such file or directory (os error 2)");
  // A tombstone has no bytes to load, so the missing path that fails a content row is accepted
  // here.
  auto tomb = entries_from_rows({row("backup-2", "tombstone", std::nullopt)});
  ASSERT_TRUE(tomb);
  EXPECT_EQ(tomb->at(0).kind, BackupKind::Tombstone);
}

// An entry memory holds (same order and id) is taken from memory, its slot not read; a row memory
// does not know, or knows under another order, is read from its slot as ever.
TEST(EntriesFromRows, EntriesMemoryHoldsAreNotReadAgain) {
  test::TempDir tmp;
  test::write_file(tmp / "1.bak", "from the slot");
  BackupEntry held;
  held.backup_id = "backup-1";
  held.order = 5;
  held.kind = BackupKind::Content;
  held.content = "from memory";
  BackupEntry other_order = held;
  // The id matches the second row but the order does not (6 against 7), so this entry must not
  // stand in for that row.
  other_order.order = 6;
  other_order.backup_id = "backup-2";
  const std::vector<BackupEntry> known{held, other_order};
  // The first row's slot does not exist. The call can succeed only if that slot is never opened.
  auto entries = entries_from_rows({row("backup-1", "content", tmp / "gone/0.bak", 5),
                                    row("backup-2", "content", tmp / "1.bak", 7)},
                                   &known);
  ASSERT_TRUE(entries) << entries.error().message;
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0].content, "from memory");
  EXPECT_EQ((*entries)[1].content, "from the slot");
  EXPECT_EQ((*entries)[1].order, Order(7));
}

TEST(DiskEntrySummaries, UseTheIndexCountAndFallBackPerEntry) {
  test::TempDir tmp;
  const fs::path root = tmp / "store/opencode/backups";
  // Session and file directories are named by the hash of the session id and of the path, so the
  // test has to build the same names the store will look up.
  const fs::path sd = root / storage::path_hash("s");
  fs::create_directories(sd);
  test::write_file(sd / "session.json", json{{"session_id", "s"}}.dump());
  const fs::path fd = sd / storage::path_hash("/p/a.ts");
  fs::create_directories(fd);
  // The count says 3 but only two entries are listed, so the third summary has to be made up from
  // its index. "+12" is a valid order; "12a" is not, because the whole text must be a number.
  test::write_file(fd / "meta.json", json{{"path", "/p/a.ts"},
                                          {"count", 3},
                                          {"entries",
                                           {{{"backup_id", "backup-5"}, {"order", "+12"}, {"op_id", "op"}},
                                            {{"backup_id", "backup-6"}, {"order", "12a"}, {"timestamp", 2}}}}}
                                         .dump());
  BackupStore store;
  store.set_storage_dir(tmp / "store", "opencode", 0);
  auto s = store.disk_entry_summaries("s", "/p/a.ts");
  ASSERT_TRUE(s);
  ASSERT_EQ(s->size(), 3u);
  EXPECT_EQ((*s)[0].order, Order(12));
  EXPECT_EQ((*s)[0].op_id, "op");
  // With no usable order, one is computed from the entry's timestamp 2 and the number 6 in its id.
  EXPECT_EQ((*s)[1].order, fallback_order(2, 6));
  EXPECT_EQ((*s)[2].order, Order(2));  // from the id disk-2
  EXPECT_EQ((*s)[2].op_id, std::nullopt);
  EXPECT_FALSE(store.disk_entry_summaries("s", "/p/other.ts"));
  EXPECT_FALSE(store.disk_entry_summaries("nobody", "/p/a.ts"));
}

TEST(WriteSymlinkEntry, ReplacesFilesRefusesDirectoriesCreatesParents) {
  test::TempDir tmp;
  test::write_file(tmp / "file", "x");
  ASSERT_TRUE(write_symlink_entry(tmp / "file", "t1"));
  EXPECT_EQ(fs::read_symlink(tmp / "file"), fs::path("t1"));
  // The existing link points at nothing. It has to be replaced as a link, not followed to its
  // target.
  ASSERT_TRUE(write_symlink_entry(tmp / "file", "t2"));
  EXPECT_EQ(fs::read_symlink(tmp / "file"), fs::path("t2"));
  ASSERT_TRUE(write_symlink_entry(tmp / "new/deep/link", "t3"));
  EXPECT_EQ(fs::read_symlink(tmp / "new/deep/link"), fs::path("t3"));
  fs::create_directories(tmp / "dir/inner");
  auto refused = write_symlink_entry(tmp / "dir", "t4");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "path is a directory");
  // The refusal must come before anything is removed, so the directory's contents are still there.
  EXPECT_TRUE(fs::is_directory(tmp / "dir/inner"));
}

BackupEntry entry(std::string id, Order order) {
  BackupEntry e;
  e.backup_id = std::move(id);
  e.order = order;
  return e;
}

// The database lags behind memory (an insert failed, or its rows come from an older run): undo
// must still see the newest backup last, and no backup may be lost from the list.
TEST(MergeEntryLists, NewestByOrderWhicheverSideHasIt) {
  // Each case gives the two input lists and the ids expected after the merge, oldest first. An
  // entry found on both sides appears once, as backup-4 does when memory lags.
  struct Case {
    const char* name;
    std::vector<BackupEntry> db, memory;
    std::vector<std::string> want;
  } cases[] = {
      {"db lags", {entry("backup-1", 1), entry("backup-2", 2)}, {entry("backup-1", 1), entry("backup-2", 2), entry("backup-3", 3)},
       {"backup-1", "backup-2", "backup-3"}},
      {"memory lags (an older run's rows)", {entry("disk-0", 0), entry("backup-4", 4)}, {entry("backup-4", 4)},
       {"disk-0", "backup-4"}},
      {"interleaved", {entry("backup-2", 2)}, {entry("backup-1", 1), entry("backup-3", 3)},
       {"backup-1", "backup-2", "backup-3"}},
      {"same", {entry("backup-1", 1)}, {entry("backup-1", 1)}, {"backup-1"}},
  };
  for (auto& c : cases) {
    auto merged = merge_entry_lists(c.db, c.memory);
    std::vector<std::string> ids;
    for (const auto& e : merged) ids.push_back(e.backup_id);
    EXPECT_EQ(ids, c.want) << c.name;
  }
  std::vector<BackupEntry> many;
  for (int i = 0; i < 25; ++i) many.push_back(entry("backup-" + std::to_string(i), Order(i)));
  // The merged list is capped at 20 and drops from the old end: of the orders 0 to 24, the first
  // five go and backup-5 becomes the oldest.
  auto capped = merge_entry_lists(many, {});
  ASSERT_EQ(capped.size(), 20u);
  EXPECT_EQ(capped.front().backup_id, "backup-5");
}

}  // namespace
}  // namespace qor::backup
