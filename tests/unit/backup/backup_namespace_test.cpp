/*
 * Checks what opening a store on a storage root does to the backup directories found there. Apart
 * from the reopening test, whose files the store writes itself, the tests lay out session and file
 * directories by hand, then call set_storage_dir and look at the tree, the log lines and the
 * store's view. That one call moves an old root, adopts flat directories, sweeps idle sessions and
 * scans what is left, so a tree has to be in place before it. A file's slots sit under storage
 * root, harness, "backups", session hash and path hash, beside their meta.json.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backup/entry.h"
#include "backup/store.h"
#include "bridge_test_support.h"
#include "storage/path_hash.h"
#include "storage_test_support.h"
#include "support/wall_clock.h"

namespace qor::backup {
namespace {

namespace fs = std::filesystem;

// Log lines are captured with their line feed.
bool logged(std::string_view line) { return test::LogCapture::has_line(std::string(line) + "\n"); }
using nlohmann::json;

// Whole seconds, the unit in which last_accessed is written into a marker.
std::uint64_t now_secs() { return wall_clock::unix_nanos() / 1'000'000'000; }

// nlohmann's default object type keeps keys sorted, so the order in the initialiser lists below
// does not reach the file.
void write_json(const fs::path& p, const json& v) {
  fs::create_directories(p.parent_path());
  test::write_file(p, v.dump(2));
}

// A per-file directory of the current layout, named by the hash of `path`, with `count` slots.
fs::path make_file_dir(const fs::path& session_dir, const std::string& path, std::size_t count) {
  // The name is the hash of whatever path is passed, acceptable or not, so a directory can match
  // its name and still hold a path the store refuses.
  const fs::path dir = session_dir / storage::path_hash(path);
  json entries = json::array();
  // Slot i holds "slot" followed by i, so a count of 3 gives 0.bak to 2.bak with slot0 to slot2,
  // and the content tells which slot was read.
  for (std::size_t i = 0; i < count; ++i) {
    entries.push_back({{"backup_id", "backup-" + std::to_string(i)}, {"kind", "content"}, {"timestamp", 1}});
    fs::create_directories(dir);
    test::write_file(dir / (std::to_string(i) + ".bak"), "slot" + std::to_string(i));
  }
  write_json(dir / "meta.json", {{"count", count}, {"entries", entries}, {"path", path}, {"schema_version", 4}});
  return dir;
}

// `last_accessed` is raw JSON so that a test can pass a negative number, a fraction or a string; a
// discarded value leaves the key out. With a `dir_name`, the directory name no longer follows from
// the id and the marker alone carries it.
fs::path make_session(const fs::path& root, const std::string& id, const json& last_accessed, const std::string& dir_name = "") {
  const fs::path dir = root / (dir_name.empty() ? storage::path_hash(id) : dir_name);
  json marker = {{"schema_version", 4}, {"session_id", id}};
  if (!last_accessed.is_discarded()) marker["last_accessed"] = last_accessed;
  write_json(dir / "session.json", marker);
  return dir;
}

class NamespaceTest : public ::testing::Test {
 protected:
  fs::path storage() const { return tmp / "store"; }
  fs::path root(std::string_view h = "opencode") const { return storage() / h / "backups"; }
  test::TempDir tmp;
  // Declared after `tmp`, so it is destroyed before the directory it writes into.
  BackupStore store;
};

TEST_F(NamespaceTest, LegacyRootMovesIntoTheHarnessNamespace) {
  for (std::string_view harness : {"opencode", "pi"}) {
    // Each harness needs its own tree, since the move takes the old root away and a second pass
    // would find nothing to move.
    test::TempDir t;
    const fs::path s = t / "store";
    const fs::path session = make_session(s / "backups", "ses_a", now_secs());
    make_file_dir(session, "/p/a.ts", 2);
    fs::create_directories(s / harness / "backups");  // empty: replaced
    test::LogCapture logs("info");
    BackupStore b;
    b.set_storage_dir(s, harness, 24);
    EXPECT_FALSE(fs::exists(s / "backups"));
    EXPECT_TRUE(fs::exists(s / harness / "backups" / storage::path_hash("ses_a") / storage::path_hash("/p/a.ts") / "1.bak"));
    EXPECT_TRUE(logged(fmt::format("[qor] moved legacy root backups into harness namespace: {}",
                                          (s / harness / "backups").string())));
    // The count is of file directories, not slots: one file with two slots is logged as 1.
    EXPECT_TRUE(logged("[qor] loaded 1 backup entries across 1 session(s) from disk"));
    ASSERT_NE(b.disk_file("ses_a", "/p/a.ts"), nullptr);
    EXPECT_EQ(b.disk_file("ses_a", "/p/a.ts")->count, 2u);
  }
}

TEST_F(NamespaceTest, NonEmptyNamespaceLeavesTheLegacyRootAlone) {
  // Both roots hold a session, so a move would have to merge or replace; the old tree stays where
  // it is and nothing of it is copied across.
  make_session(storage() / "backups", "old", now_secs());
  make_session(root(), "new", now_secs());
  store.set_storage_dir(storage(), "opencode", 24);
  EXPECT_TRUE(fs::exists(storage() / "backups" / storage::path_hash("old") / "session.json"));
  EXPECT_FALSE(fs::exists(root() / storage::path_hash("old")));
}

TEST_F(NamespaceTest, IdleSweepRemovesOnlySessionsOlderThanTheCutoff) {
  // Taken before the stores read the clock themselves, so an age can only grow until the sweep.
  // One second past the limit therefore stays past it, while a case at the limit needs spare
  // seconds to stay under.
  const std::uint64_t now = now_secs();
  // An `hours` of 0 means 72, or 259200 seconds: 71 hours is 255600 and stays, 73 hours is 262800
  // and goes. A last_accessed that is absent or not a non-negative whole number gives no age, and
  // the session is kept.
  struct Case {
    const char* name;
    std::uint32_t hours;
    json last_accessed;  // discarded: key absent
    bool removed;
  } cases[] = {
      {"older by one second", 24, now - 24 * 3600 - 1, true},
      {"exactly the limit", 24, now - 24 * 3600 + 5, false},  // + slack for the clock moving on
      {"fresh", 24, now, false},
      {"zero means 72 hours: 71 hours old stays", 0, now - 71 * 3600, false},
      {"zero means 72 hours: 73 hours old goes", 0, now - 73 * 3600, true},
      {"absent", 24, json(json::value_t::discarded), false},
      {"negative", 24, -5, false},
      {"fractional", 24, 1.5, false},
      {"string", 24, "1", false},
  };
  for (const auto& c : cases) {
    test::TempDir t;
    const fs::path dir = make_session(t / "store/opencode/backups", "s", c.last_accessed);
    BackupStore b;
    b.set_storage_dir(t / "store", "opencode", c.hours);
    EXPECT_EQ(!fs::exists(dir), c.removed) << c.name;
  }
  // An unparsable marker is never swept.
  test::TempDir t;
  const fs::path dir = t / "store/opencode/backups/x";
  fs::create_directories(dir);
  test::write_file(dir / "session.json", "{not json");
  BackupStore b;
  b.set_storage_dir(t / "store", "opencode", 1);
  EXPECT_TRUE(fs::exists(dir));
}

TEST_F(NamespaceTest, FlatLegacyDirectoryIsAdoptedIntoTheDefaultSession) {
  // A flat directory sits where session directories belong, and has no session.json of its own.
  const fs::path flat = root() / storage::path_hash("/p/a.ts");
  write_json(flat / "meta.json", {{"path", "/p/a.ts"}, {"count", 2}});
  test::write_file(flat / "0.bak", "zero");
  test::write_file(flat / "1.bak", "one");
  test::LogCapture logs("info");
  store.set_storage_dir(storage(), "opencode", 24);

  const fs::path moved = root() / storage::path_hash("__default__") / storage::path_hash("/p/a.ts");
  EXPECT_FALSE(fs::exists(flat));
  // Compared as text, so key order, indentation and the absent final line feed count too. The ids
  // come from the slot numbers, and fields the old file did not have get fixed values such as
  // timestamp 0.
  EXPECT_EQ(test::read_file(moved / "meta.json"),
            "{\n  \"count\": 2,\n  \"entries\": [\n"
            "    {\n      \"backup_id\": \"disk-0\",\n      \"description\": \"restored from disk\",\n"
            "      \"op_id\": null,\n      \"timestamp\": 0\n    },\n"
            "    {\n      \"backup_id\": \"disk-1\",\n      \"description\": \"restored from disk\",\n"
            "      \"op_id\": null,\n      \"timestamp\": 0\n    }\n  ],\n"
            "  \"path\": \"/p/a.ts\",\n  \"schema_version\": 4,\n  \"session_id\": \"__default__\"\n}");
  auto marker = json::parse(test::read_file(root() / storage::path_hash("__default__") / "session.json"));
  EXPECT_EQ(marker["session_id"], "__default__");
  EXPECT_EQ(marker["schema_version"], 4);
  // One directory with two slots counts as 1 here too.
  EXPECT_TRUE(logged("[qor] migrated 1 legacy backup entries into default session namespace"));
  ASSERT_NE(store.disk_file("__default__", "/p/a.ts"), nullptr);

  // The adopted entries load with their synthesised ids, and new ids continue after them.
  auto loaded = store.load_disk_entries("__default__", "/p/a.ts");
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->size(), 2u);
  EXPECT_EQ((*loaded)[1].backup_id, "disk-1");
  EXPECT_EQ((*loaded)[1].content, "one");
  EXPECT_EQ((*loaded)[1].order, Order(1));
  // Hydrating raises the id counter past what it finds: the highest number is 1, from disk-1, so 2
  // comes next.
  EXPECT_TRUE(store.hydrate_from_disk("__default__", "/p/a.ts"));
  EXPECT_EQ(store.peek_next_id(), 2u);
}

TEST_F(NamespaceTest, FlatDirectoryWhoseNameIsTakenStaysAndIsReportedEachOpening) {
  const std::string name = storage::path_hash("/p/a.ts");
  const fs::path def = make_session(root(), "__default__", now_secs());
  // The default session already has a directory of this hash, so the flat one cannot be moved in
  // under its name.
  make_file_dir(def, "/p/a.ts", 1);
  write_json(root() / name / "meta.json", {{"path", "/p/a.ts"}, {"count", 1}});
  // A new store and a new capture in each round, so the second warning has to come from the second
  // opening.
  for (int i = 0; i < 2; ++i) {
    test::LogCapture logs("warn");
    BackupStore b;
    b.set_storage_dir(storage(), "opencode", 1);
    EXPECT_TRUE(fs::exists(root() / name / "meta.json"));
    EXPECT_TRUE(logged("[qor] skipping backup session dir without readable session marker: " +
                              (root() / name).string()));
  }
}

TEST_F(NamespaceTest, FileDirectoriesAreCheckedAgainstTheirPath) {
  const fs::path s = make_session(root(), "s", now_secs());
  make_file_dir(s, "/p/good.ts", 1);
  // Rejected and counted: a relative path, "..", a name that is not the hash, an empty path.
  for (const std::string bad : {"p/rel.ts", "/p/../etc/passwd", ""}) make_file_dir(s, bad, 1);
  // Here the path is acceptable and the name is wrong, the reverse of the directories above, whose
  // names are the hashes of refused paths.
  write_json(s / "0123456789abcdef" / "meta.json", {{"path", "/p/other.ts"}, {"count", 1}});
  // Skipped silently: no count.
  write_json(s / storage::path_hash("/p/nocount.ts") / "meta.json", {{"path", "/p/nocount.ts"}});
  // A second directory naming the same session joins it.
  const fs::path twin = make_session(root(), "s", now_secs(), "twin");
  // The directory is called "twin", not the hash of "s"; the session_id in its marker is what
  // joins it to the session.
  make_file_dir(twin, "/p/twin.ts", 3);
  // A session whose every file is rejected does not appear.
  const fs::path empty = make_session(root(), "empty", now_secs());
  make_file_dir(empty, "relative", 1);

  test::LogCapture logs("debug");
  store.set_storage_dir(storage(), "opencode", 24);
  auto tracked = store.tracked_files("s");
  // Sorted so that the comparison does not depend on the order in which the two directories were
  // scanned.
  std::sort(tracked.begin(), tracked.end());
  EXPECT_EQ(tracked, (std::vector<fs::path>{"/p/good.ts", "/p/twin.ts"}));
  EXPECT_TRUE(store.tracked_files("empty").empty());
  // Three from the loop, one under a wrong name and the relative path in the other session make 5.
  // The 2 loaded are good.ts and twin.ts, although twin.ts has three slots.
  EXPECT_TRUE(logged("[qor] skipped 5 legacy backup entries with mismatched path-hash directories"));
  EXPECT_TRUE(logged("[qor] loaded 2 backup entries across 1 session(s) from disk"));
  EXPECT_TRUE(fs::exists(s / storage::path_hash("p/rel.ts"))) << "rejected directories stay on disk";
}

TEST_F(NamespaceTest, UnreadableMetaLoadsSlotsWithDefaults) {
  const fs::path s = make_session(root(), "s", now_secs());
  const fs::path dir = make_file_dir(s, "/p/a.ts", 3);
  // Opened while meta.json is still readable, so the store knows the file; the damage comes
  // afterwards and is met by load_disk_entries.
  store.set_storage_dir(storage(), "opencode", 24);
  test::write_file(dir / "meta.json", "{broken");
  fs::remove(dir / "1.bak");
  test::write_file(dir / "2.bak.tmp", "stale");
  auto loaded = store.load_disk_entries("s", "/p/a.ts");
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->size(), 2u);  // slot 1 is gone; only it is lost
  // Ids and orders follow the slot number, not the position in the list, so the second entry is
  // disk-2 with order 2.
  EXPECT_EQ((*loaded)[0].backup_id, "disk-0");
  EXPECT_EQ((*loaded)[1].backup_id, "disk-2");
  EXPECT_EQ((*loaded)[1].content, "slot2");
  EXPECT_EQ((*loaded)[1].description, "restored from disk");
  EXPECT_EQ((*loaded)[1].kind, BackupKind::Content);
  EXPECT_EQ((*loaded)[1].order, Order(2));
}

TEST_F(NamespaceTest, ReopeningEmptiesMemory) {
  store.set_storage_dir(storage(), "opencode", 24);
  fs::create_directories(tmp / "p");
  test::write_file(tmp / "p/a", "a");
  // Uses up backup-0, so the counter stands at 1 before the store is opened again.
  ASSERT_TRUE(store.snapshot("s", tmp / "p/a", "d", std::nullopt));
  store.set_storage_dir(storage(), "opencode", 24);
  EXPECT_EQ(store.entries_for("s", tmp / "p/a"), nullptr);
  EXPECT_FALSE(store.last_access("s"));
  // The list has left memory, but the scan finds the directory that the snapshot wrote.
  ASSERT_NE(store.disk_file("s", tmp / "p/a"), nullptr);
  EXPECT_EQ(store.peek_next_id(), 1u) << "ids are never lowered";
}

}  // namespace
}  // namespace qor::backup
