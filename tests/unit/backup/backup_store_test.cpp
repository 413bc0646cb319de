/*
 * Checks that the three copies of a file's backups agree: the store's list in memory, the
 * directory of numbered slots with its meta.json, and the rows in the database. A snapshot or
 * tombstone changes the list, and the directory and rows follow, at once or when a batch ends. If
 * the directory cannot be written, the rows stay as they were too and the list alone moves on. The
 * tests read the tree and the table past the store, because a read through it can write out what a
 * batch holds back. Rows appear once harness, project key, storage directory and database are all
 * set.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>

#include "backup/entry.h"
#include "backup/files.h"
#include "backup/lifecycle.h"
#include "backup/store.h"
#include "bridge_test_support.h"
#include "db/state_db.h"
#include "support/blake3.h"
#include "storage/path_hash.h"
#include "storage_test_support.h"

namespace qor::backup {
namespace {

namespace fs = std::filesystem;

// Log lines are captured with their line feed.
bool logged(std::string_view line) { return test::LogCapture::has_line(std::string(line) + "\n"); }

// A project file and a store whose namespace lives in a scratch storage directory.
class BackupStoreTest : public ::testing::Test {
 protected:
  // The storage directory is needed for slots, harness and project key for rows. No database is
  // attached here, so a test that looks at rows calls set_db before its first snapshot.
  void SetUp() override {
    fs::create_directories(project());
    store.set_harness("opencode");
    store.set_project_key("pk");
    store.set_storage_dir(storage(), "opencode", 24);
  }
  fs::path project() const { return tmp / "proj"; }
  fs::path storage() const { return tmp / "store"; }
  fs::path root() const { return storage() / "opencode/backups"; }
  fs::path session_dir(std::string_view session = "s1") const { return root() / storage::path_hash(session); }
  // Repeats the store's layout: a directory named by the hash of the session id, and in it one
  // named by the hash of the file's path.
  fs::path file_dir(const fs::path& file, std::string_view session = "s1") const {
    return session_dir(session) / storage::path_hash_of(file);
  }
  // A failed snapshot is reported without stopping the test; the empty string returned then shows
  // up in the caller's own comparison.
  std::string snap(const fs::path& file, std::string_view session = "s1") {
    auto id = store.snapshot(session, file, "manual snapshot", std::nullopt);
    EXPECT_TRUE(id.has_value());
    return id ? *id : std::string();
  }
  // `n` backups of `file`, the i-th taken while it holds "v{i}".
  void take_versions(const fs::path& file, int n) {
    for (int i = 0; i < n; ++i) {
      test::write_file(file, "v" + std::to_string(i));
      snap(file);
    }
  }
  // Each call opens the same database file, so a test that calls this again finds the rows written
  // earlier.
  db::StateDbHandle open_db() {
    auto conn = db::open_state_db(tmp / "qor.db");
    EXPECT_TRUE(conn.has_value());
    return std::make_shared<db::StateDb>(std::move(*conn));
  }
  // Asks the table directly, so rows that a batch still holds back come out as absent. The harness
  // is fixed to "opencode"; rows filed under another one do not show up. The lock lasts until the
  // return, after which the store can use the handle again.
  std::vector<db::BackupRow> rows(const db::StateDbHandle& handle, const fs::path& file, std::string_view session = "s1") {
    auto conn = handle->lock();
    auto r = db::backups_for_path(conn->conn(), "opencode", session, storage::path_hash_of(file));
    EXPECT_TRUE(r.has_value());
    return r ? *r : std::vector<db::BackupRow>{};
  }

  test::TempDir tmp;
  BackupStore store;
};

// lstat looks at a link itself and not at its target. The mask keeps the permission and special
// bits and drops the file type.
mode_t mode_of(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// meta.json as it must look, written out by hand rather than by the code under test.
std::string expected_meta(const std::vector<BackupEntry>& list, const fs::path& key, std::string_view session) {
  // Fits lists of content backups taken without an op id: kind, link_target, op_id and
  // created_dirs are constants here. `mode` is dereferenced, so a tombstone, which has none, must
  // not be passed in. Strings go in without JSON escaping, so paths and descriptions must not need
  // it.
  std::string out = fmt::format("{{\n  \"count\": {},\n  \"entries\": [", list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    const BackupEntry& e = list[i];
    out += i ? ",\n" : "\n";
    out += fmt::format(
        "    {{\n      \"backup_id\": \"{}\",\n      \"created_dirs\": [],\n      \"description\": \"{}\",\n"
        "      \"kind\": \"content\",\n      \"link_target\": null,\n      \"mode\": {},\n      \"op_id\": null,\n"
        "      \"order\": \"{}\",\n      \"timestamp\": {}\n    }}",
        e.backup_id, e.description, *e.mode, order_to_decimal(e.order), e.timestamp);
  }
  out += list.empty() ? "]" : "\n  ]";
  out += fmt::format(",\n  \"path\": \"{}\",\n  \"schema_version\": 4,\n  \"session_id\": \"{}\"\n}}", key.string(), session);
  return out;
}

TEST_F(BackupStoreTest, TwentyFirstSnapshotEvictsTheOldestAndTheTreeMatchesByteForByte) {
  const fs::path file = project() / "a.txt";
  // The ids run from backup-0 to backup-20. A list holds at most 20 entries, so the last snapshot
  // pushes backup-0 out.
  for (int i = 0; i < 21; ++i) {
    test::write_file(file, "version " + std::to_string(i));
    EXPECT_EQ(snap(file), "backup-" + std::to_string(i));
  }
  const auto* list = store.entries_for("s1", file);
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->size(), 20u);
  EXPECT_EQ(list->front().backup_id, "backup-1");
  EXPECT_EQ(list->back().backup_id, "backup-20");

  const fs::path dir = file_dir(file);
  EXPECT_EQ(test::read_file(dir / "meta.json"), expected_meta(*list, file, "s1"));
  // Slots are numbered by position and not by id: after the eviction 0.bak holds version 1 and
  // 19.bak holds version 20.
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(test::read_file(dir / (std::to_string(i) + ".bak")), "version " + std::to_string(i + 1)) << i;
    EXPECT_EQ(mode_of(dir / (std::to_string(i) + ".bak")), 0600);
  }
  EXPECT_FALSE(fs::exists(dir / "20.bak"));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  EXPECT_EQ(names.size(), 21u) << "only the slots and meta.json";
  // The look inside the directory would miss a temporary sibling left next to it, so that is
  // checked by name.
  EXPECT_FALSE(fs::exists(session_dir() / (storage::path_hash_of(file) + ".tmp")));

  const std::string marker = test::read_file(session_dir() / "session.json");
  // last_accessed is compared with the store's own value, so the test does not depend on the
  // clock.
  EXPECT_EQ(marker, fmt::format("{{\n  \"last_accessed\": {},\n  \"schema_version\": 4,\n  \"session_id\": \"s1\"\n}}",
                                *store.last_access("s1")));
  for (const fs::path& d : {storage() / "opencode", root(), session_dir(), dir}) EXPECT_EQ(mode_of(d), 0700) << d;
  for (const fs::path& f : {session_dir() / "session.json", dir / "meta.json"}) EXPECT_EQ(mode_of(f), 0600) << f;
}

TEST_F(BackupStoreTest, KindsOnDiskSymlinkTombstoneAndShrinkingList) {
  const fs::path link = project() / "link";
  // The target does not exist, so a backup that followed the link would find nothing. The link
  // itself is recorded, and its slot holds the target's text.
  fs::create_symlink("does/not/exist", link);
  EXPECT_EQ(snap(link), "backup-0");
  const auto* l = store.entries_for("s1", link);
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->back().kind, BackupKind::Symlink);
  EXPECT_EQ(l->back().link_target, fs::path("does/not/exist"));
  // The stored mode carries the file type bits as well as the permissions, unlike what mode_of
  // returns.
  EXPECT_TRUE(S_ISLNK(*l->back().mode));
  EXPECT_EQ(test::read_file(file_dir(link) / "0.bak"), "does/not/exist");

  const fs::path created = project() / "x/y/new.txt";
  // Recorded before x and x/y exist, so both are listed as directories that come with the file.
  // The deepest is first, which is the order in which they can be removed.
  EXPECT_EQ(store.record_tombstone("s1", "op-1", created, "write: file created by write"), "backup-1");
  test::write_file(project() / "b.txt", "b");
  const fs::path other = project() / "b.txt";
  snap(other);
  const auto* t = store.entries_for("s1", created);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->back().created_dirs, (std::vector<fs::path>{project() / "x/y", project() / "x"}));
  const std::string meta = test::read_file(file_dir(created) / "meta.json");
  EXPECT_NE(meta.find("\"created_dirs\": [\n        \"" + (project() / "x/y").string() + "\",\n        \"" +
                      (project() / "x").string() + "\"\n      ]"),
            std::string::npos)
      << meta;
  EXPECT_NE(meta.find("\"kind\": \"tombstone\",\n      \"link_target\": null,\n      \"mode\": null,\n      \"op_id\": \"op-1\""),
            std::string::npos)
      << meta;
  // A tombstone stands for a file that was not there before, so it has no bytes to put in a slot.
  EXPECT_FALSE(fs::exists(file_dir(created) / "0.bak"));

  // A list that shrinks (undo) leaves no stale slots behind.
  test::write_file(other, "b2");
  snap(other);
  snap(other);
  // The pointer leads to the store's own list, so the resize changes memory at once and
  // persist_file_backups then brings the directory into line. Two of the three entries go in one
  // step here, where an undo drops one.
  auto* list = store.mutable_entries_for("s1", other);
  list->resize(1);
  store.persist_file_backups("s1", other, *list);
  EXPECT_TRUE(fs::exists(file_dir(other) / "0.bak"));
  EXPECT_FALSE(fs::exists(file_dir(other) / "1.bak"));
  EXPECT_FALSE(fs::exists(file_dir(other) / "2.bak"));
  EXPECT_EQ(store.disk_file("s1", other)->count, 1u);
}

// Something changed in place keeps its inode number; something built anew and put in its place has
// another.
ino_t inode_of(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_ino;
}

// Undo drops the newest entry: the directory stays and only meta.json and the last slot change,
// unless a slot it would keep is not what the list says, when the directory is rebuilt from memory.
TEST_F(BackupStoreTest, DroppingTheNewestKeepsTheDirectoryUnlessASlotIsDamaged) {
  const fs::path file = project() / "a.txt";
  take_versions(file, 4);
  const fs::path dir = file_dir(file);
  // Taken before the change: if both numbers are the same afterwards, neither the directory nor
  // its oldest slot was replaced.
  const ino_t dir_inode = inode_of(dir), slot_inode = inode_of(dir / "0.bak");
  auto* list = store.mutable_entries_for("s1", file);
  // Four entries become three, so 3.bak has to go, while 0.bak to 2.bak already hold what the list
  // says.
  list->resize(3);
  store.persist_file_backups("s1", file, *list);
  EXPECT_EQ(inode_of(dir), dir_inode);
  EXPECT_EQ(inode_of(dir / "0.bak"), slot_inode);
  EXPECT_EQ(test::read_file(dir / "meta.json"), expected_meta(*list, file, "s1"));
  EXPECT_EQ(mode_of(dir / "meta.json"), 0600);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  // meta.json was replaced through a temporary file, renamed away with it.
  EXPECT_EQ(names, (std::vector<std::string>{"0.bak", "1.bak", "2.bak", "meta.json"}));

  test::write_file(dir / "1.bak", "damaged, longer than v1");
  // Entry 1 stays in the list, but its slot now has 23 bytes where memory has the 2 of "v1".
  // Dropping the last slot is no longer enough: a new directory is filled from memory, which also
  // mends 1.bak.
  list->resize(2);
  store.persist_file_backups("s1", file, *list);
  EXPECT_NE(inode_of(dir), dir_inode);
  EXPECT_EQ(test::read_file(dir / "0.bak"), "v0");
  EXPECT_EQ(test::read_file(dir / "1.bak"), "v1");
  EXPECT_FALSE(fs::exists(dir / "2.bak"));
  EXPECT_EQ(test::read_file(dir / "meta.json"), expected_meta(*list, file, "s1"));
}

TEST_F(BackupStoreTest, BackingUpAgainAddsOneSlotBesideTheOthersUnlessOneIsDamaged) {
  const fs::path file = project() / "a.txt";
  take_versions(file, 3);
  const fs::path dir = file_dir(file);
  const ino_t dir_inode = inode_of(dir), slot_inode = inode_of(dir / "0.bak");
  // Sorted because directory_iterator visits entries in no fixed order.
  auto names = [&] {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  };
  // A slot a kill left behind before its meta.json named it.
  test::write_file(dir / "3.bak", "left by a kill");
  test::write_file(file, "v3");
  snap(file);
  EXPECT_EQ(inode_of(dir), dir_inode);
  EXPECT_EQ(inode_of(dir / "0.bak"), slot_inode);
  // The stray slot had the name the new one needs. Its bytes have to be replaced as a whole, since
  // "v3" is shorter and a leftover tail would show.
  EXPECT_EQ(test::read_file(dir / "3.bak"), "v3");
  EXPECT_EQ(mode_of(dir / "3.bak"), 0600);
  EXPECT_EQ(test::read_file(dir / "meta.json"), expected_meta(*store.entries_for("s1", file), file, "s1"));
  EXPECT_EQ(names(), (std::vector<std::string>{"0.bak", "1.bak", "2.bak", "3.bak", "meta.json"}));

  test::write_file(dir / "1.bak", "damaged, longer than v1");
  test::write_file(file, "v4");
  snap(file);
  // An older slot no longer matches the list, so adding 4.bak beside it would keep the damage. The
  // directory is rebuilt instead, and the five slots are written from memory.
  EXPECT_NE(inode_of(dir), dir_inode);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(test::read_file(dir / fmt::format("{}.bak", i)), fmt::format("v{}", i));
  EXPECT_EQ(test::read_file(dir / "meta.json"), expected_meta(*store.entries_for("s1", file), file, "s1"));
}

TEST_F(BackupStoreTest, SnapshotErrorsUseUpTheirId) {
  // The id is taken before the file is found to be unusable and is not given back, so failures
  // leave gaps in the numbering.
  auto dir = store.snapshot("s1", project(), "d", std::nullopt);
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().code(), "invalid_request");
  EXPECT_EQ(dir.error().message(),
            "invalid request: backup: '" + project().string() + "' is not a regular file or symlink");
  auto missing = store.snapshot("s1", project() / "nope", "d", std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), "file_not_found");
  test::write_file(project() / "a.txt", "a");
  EXPECT_EQ(snap(project() / "a.txt"), "backup-2");  // 0 and 1 went to the failures
}

// Files backed up together are read side by side but filed as one after the other would be: the
// same ids in order, and at the first failure its error, the backups before it kept and its id
// used up.
TEST_F(BackupStoreTest, SnapshotAllFilesInTurnAndStopsAtTheFirstFailure) {
  const fs::path a = project() / "a.txt", b = project() / "b.txt", c = project() / "c.txt";
  test::write_file(a, "a");
  test::write_file(c, "c");
  // The link points at a file in the same call. It is still filed as a link under its own key, not
  // as a second copy of the bytes of a.txt.
  fs::create_symlink("a.txt", b);
  auto ids = store.snapshot_all("s1", {a, b, c}, "together", std::string("op1"));
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, (std::vector<std::string>{"backup-0", "backup-1", "backup-2"}));
  const BackupEntry& link = store.entries_for("s1", BackupStore::normalize_backup_key(b))->back();
  EXPECT_EQ(link.kind, BackupKind::Symlink);
  EXPECT_EQ(link.link_target, fs::path("a.txt"));
  const BackupEntry& text = store.entries_for("s1", c)->back();
  EXPECT_EQ(text.content, "c");
  EXPECT_EQ(text.op_id, std::optional<std::string>("op1"));
  EXPECT_EQ(text.description, "together");
  EXPECT_EQ(test::read_file(file_dir(c) / "0.bak"), "c");

  auto failed = store.snapshot_all("s1", {a, project() / "nope", c}, "again", std::nullopt);
  // The result carries the error and no ids, so the caller does not learn from it that a was
  // backed up; the list of a shows that.
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code(), "file_not_found");
  EXPECT_EQ(store.entries_for("s1", a)->size(), 2u) << "the backup before the failure stays";
  EXPECT_EQ(store.entries_for("s1", c)->size(), 1u) << "none after it";
  EXPECT_EQ(snap(c), "backup-5");  // 3 went to a, 4 to the missing file
}

// Own writes noted together count as each noted alone: only for files with a backup, and only the
// bytes written.
TEST_F(BackupStoreTest, OwnWritesNotedTogetherMatchTheirBytes) {
  const fs::path a = project() / "a.txt", b = project() / "b.txt";
  test::write_file(a, "a");
  test::write_file(b, "b");
  snap(a);
  store.note_own_writes("s1", {{a, "a new"}, {b, "b new"}});
  EXPECT_TRUE(store.holds_own_write("s1", a, "a new"));
  EXPECT_FALSE(store.holds_own_write("s1", a, "a"));
  EXPECT_FALSE(store.holds_own_write("s1", b, "b new")) << "no backup to follow";
  // The record has two lines, the id of the backup that the write followed and the BLAKE3 hash of
  // the bytes written. Later content can be checked against the hash without a copy being kept.
  EXPECT_EQ(test::read_file(file_dir(a) / "own_write"), "backup-0\n" + hash::blake3_hex("a new") + "\n");
}

TEST_F(BackupStoreTest, InvalidUtf8ContentIsKeptExactly) {
  // The explicit length keeps the NUL, where a plain C string would end: "a", two bytes that are
  // not UTF-8, the NUL and "b" make 5.
  const std::string bytes = std::string("a\xff\xfe\0b", 5);
  test::write_file(project() / "bin", bytes);
  snap(project() / "bin");
  const auto& e = store.entries_for("s1", project() / "bin")->back();
  EXPECT_EQ(e.content, bytes);
  // text() puts U+FFFD, three bytes long, in place of each invalid byte: 1 + 3 + 3 + 1 + 1 = 9.
  // The content and the slot keep the bytes as they were.
  EXPECT_EQ(e.text(), std::string("a\xEF\xBF\xBD\xEF\xBF\xBD\0b", 9));
  EXPECT_EQ(test::read_file(file_dir(project() / "bin") / "0.bak"), bytes);
}

TEST_F(BackupStoreTest, RestartLoadsFromDiskAndIdsKeepCountingUp) {
  const fs::path file = project() / "a.txt";
  take_versions(file, 20);
  test::write_file(project() / "b.txt", "b");
  // Takes backup-20, since the first store counts its ids across files and sessions.
  snap(project() / "b.txt", "s2");

  BackupStore next;  // a new process
  next.set_storage_dir(storage(), "opencode", 24);
  EXPECT_EQ(next.entries_for("s1", file), nullptr) << "lists come back lazily";
  ASSERT_NE(next.disk_file("s1", file), nullptr);
  EXPECT_EQ(next.disk_file("s1", file)->count, 20u);
  auto tracked = next.tracked_files("s2");
  EXPECT_EQ(tracked, std::vector<fs::path>{project() / "b.txt"});

  test::write_file(file, "v20");
  // The file's 20 entries are loaded before the new one is added, which raises the counter past
  // backup-19. b.txt in session s2 also has a backup-20, but that file has not been loaded here,
  // so after a restart an id can occur again for another file. An id has to be read together with
  // its session and file.
  auto id = next.snapshot("s1", file, "manual snapshot", std::nullopt);
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, "backup-20");  // above every id found in the file's backups, not backup-0
  const auto* list = next.entries_for("s1", file);
  ASSERT_EQ(list->size(), 20u);
  EXPECT_EQ(list->front().backup_id, "backup-1");
  EXPECT_EQ(list->front().content, "v1");
  EXPECT_EQ(list->front().description, "manual snapshot");
  // The first store still holds its 20 entries, of which index 1 is backup-1. The order has to
  // come through meta.json unchanged, as it is what sorts old entries against new ones.
  EXPECT_EQ(list->front().order, store.entries_for("s1", file)->at(1).order);
  EXPECT_EQ(list->back().content, "v20");
  EXPECT_EQ(test::read_file(file_dir(file) / "19.bak"), "v20");
  EXPECT_EQ(test::read_file(file_dir(file) / "0.bak"), "v1");
}

TEST_F(BackupStoreTest, WithoutStorageNothingIsWritten) {
  BackupStore mem;
  mem.set_harness("opencode");
  mem.set_project_key("pk");
  auto handle = open_db();
  // Harness, project key and database are all set, so the missing storage directory alone keeps
  // rows away. A row names a path on disk, and there is none to name.
  mem.set_db(handle);
  test::write_file(project() / "a.txt", "a");
  ASSERT_TRUE(mem.snapshot("s1", project() / "a.txt", "d", std::nullopt));
  EXPECT_EQ(mem.entries_for("s1", project() / "a.txt")->size(), 1u);
  EXPECT_FALSE(mem.backups_root());
  EXPECT_TRUE(rows(handle, project() / "a.txt").empty());
}

TEST_F(BackupStoreTest, RowsMirrorTheListInOrder) {
  auto handle = open_db();
  store.set_db(handle);
  const fs::path file = project() / "a.txt";
  // One more than the list holds, so that ids and slots part: the row of backup-1 names 0.bak and
  // the row of backup-20 names 19.bak.
  take_versions(file, 21);
  auto r = rows(handle, file);
  ASSERT_EQ(r.size(), 20u);
  for (std::size_t i = 0; i < r.size(); ++i) {
    EXPECT_EQ(r[i].backup_id, "backup-" + std::to_string(i + 1));
    EXPECT_EQ(r[i].backup_path, (file_dir(file) / (std::to_string(i) + ".bak")).string());
    EXPECT_EQ(r[i].file_path, file.string());
    EXPECT_EQ(r[i].project_key, "pk");
    EXPECT_EQ(r[i].kind, "content");
    EXPECT_FALSE(r[i].is_tombstone);
    // Strictly rising, so no two rows share an order and sorting by it gives the list back.
    if (i) {
      EXPECT_LT(r[i - 1].order, r[i].order);
    }
  }
  store.record_tombstone("s1", "op-9", project() / "t.txt", "created");
  auto t = rows(handle, project() / "t.txt");
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].kind, "tombstone");
  EXPECT_TRUE(t[0].is_tombstone);
  EXPECT_EQ(t[0].op_id, "op-9");
  // With no slot to point at, the row of a tombstone names the meta.json that describes it.
  EXPECT_EQ(t[0].backup_path, (file_dir(project() / "t.txt") / "meta.json").string());

  // The call does more than its name says: the directory on disk and the store's record of it go
  // along with the rows.
  store.delete_db_rows("s1", file);
  EXPECT_TRUE(rows(handle, file).empty());
  EXPECT_FALSE(fs::exists(file_dir(file)));
  EXPECT_EQ(store.disk_file("s1", file), nullptr);
}

// A small record rewritten where it stands: created private when missing, never leaving a tail of a
// longer one, never written through a link.
TEST_F(BackupStoreTest, OverwritePrivateRewritesInPlaceWithoutTailOrLink) {
  const fs::path dir = tmp / "records";
  fs::create_directories(dir);
  test::write_file(dir / "target", "untouched");
  // The name serves as the file name too. In the second case 19 bytes give way to 13, so without
  // truncation the last 6 would be left after the new record.
  struct Case {
    const char* name;
    const char* before;  // nullptr: missing; "->target": a link to `target`
    const char* bytes;
    bool ok;
  } cases[] = {
      {"missing", nullptr, "backup-1\nabc\n", true},
      {"longer before", "backup-1234\nabcdef\n", "backup-2\nxyz\n", true},
      {"shorter before", "b\n", "backup-3\nabc\n", true},
      {"a link", "->target", "backup-4\nabc\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path record = dir / c.name;
    if (c.before && std::string_view(c.before) == "->target") {
      fs::create_symlink("target", record);
    } else if (c.before) {
      test::write_file(record, c.before);
      ::chmod(record.c_str(), 0600);
    }
    // For a link the call returns false and writes nothing; the target is compared once after the
    // loop.
    EXPECT_EQ(files::overwrite_private(record, c.bytes), c.ok);
    if (c.ok) {
      EXPECT_EQ(test::read_file(record), c.bytes);
      EXPECT_EQ(mode_of(record), 0600);
    }
  }
  EXPECT_EQ(test::read_file(dir / "target"), "untouched");
}

// A file backed up again (or undone) leaves its older rows alone and adds the new one (or deletes
// the newest); whatever else the table holds for the file (a row lost, a stray row, a row naming
// another slot) is replaced by the list.
TEST_F(BackupStoreTest, RowsOfAFileBackedUpAgainAreKeptOnlyWhileTheyMatchTheList) {
  struct Case {
    const char* name;
    const char* tamper;  // SQL run before the change; ?1 is the file's path hash
    bool undo;           // the change takes the newest backup away instead of adding one
  } cases[] = {
      {"backed up again", nullptr, false},
      {"undone", nullptr, true},
      {"a row lost", "DELETE FROM backups WHERE path_hash = ?1 AND backup_id = 'backup-1'", false},
      {"a row lost, undone", "DELETE FROM backups WHERE path_hash = ?1 AND backup_id = 'backup-1'", true},
      {"a stray row", "INSERT INTO backups (backup_id, harness, session_id, project_key, order_blob, file_path, "
                      "path_hash, kind, created_at) SELECT 'backup-99', harness, session_id, project_key, "
                      "order_blob, file_path, path_hash, kind, created_at FROM backups WHERE path_hash = ?1 "
                      "AND backup_id = 'backup-0'", false},
      {"another slot", "UPDATE backups SET backup_path = 'elsewhere' WHERE path_hash = ?1 AND backup_id = 'backup-1'",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BackupStore fresh;
    fresh.set_harness("opencode");
    fresh.set_project_key("pk");
    // Each case has its own storage directory, so its slots start from nothing. The database file
    // is shared between the cases, which is why the table is emptied below.
    fresh.set_storage_dir(storage() / c.name, "opencode", 24);
    auto handle = open_db();
    {
      // The block gives the lock back before the store writes through the same handle.
      auto conn = handle->lock();
      ASSERT_TRUE(conn->conn().execute("DELETE FROM backups").has_value());
    }
    fresh.set_db(handle);
    const fs::path file = project() / "a.txt";
    for (int i = 0; i < 3; ++i) {
      test::write_file(file, "v" + std::to_string(i));
      ASSERT_TRUE(fresh.snapshot("s1", file, "manual snapshot", std::nullopt).has_value());
    }
    // A row written anew gets a new id, so the ids tell whether a row was left alone. The stray
    // row is a copy with the order of backup-0, and sorting by id after order puts it right behind
    // that row.
    auto row_ids = [&] {
      auto conn = handle->lock();
      auto st = conn->conn().prepare("SELECT id FROM backups ORDER BY order_blob, id");
      std::vector<std::int64_t> ids;
      while (st && st->step().value_or(false)) ids.push_back(st->int64(0)->value_or(-1));
      return ids;
    };
    // Changes the table without the store knowing, after its three snapshots, so list and table
    // disagree when the next change arrives.
    if (c.tamper) {
      auto conn = handle->lock();
      ASSERT_TRUE(conn->conn().execute(c.tamper, {db::Param(std::string_view(storage::path_hash_of(file)))}).has_value());
    }
    const std::vector<std::int64_t> before = row_ids();
    if (c.undo) {
      fresh.pop_newest_and_persist("s1", file);
    } else {
      test::write_file(file, "v3");
      ASSERT_TRUE(fresh.snapshot("s1", file, "manual snapshot", std::nullopt).has_value());
    }

    // Three backups less one or plus one. The list decides this number, whatever the table held
    // before.
    const std::size_t count = c.undo ? 2 : 4;
    const std::string dir = (storage() / c.name / "opencode/backups" / storage::path_hash("s1") / storage::path_hash_of(file)).string();
    auto r = rows(handle, file);
    ASSERT_EQ(r.size(), count);
    for (std::size_t i = 0; i < r.size(); ++i) {
      EXPECT_EQ(r[i].backup_id, "backup-" + std::to_string(i)) << i;
      EXPECT_EQ(r[i].backup_path, fmt::format("{}/{}.bak", dir, i)) << i;
    }
    const std::vector<std::int64_t> after = row_ids();
    ASSERT_EQ(after.size(), count);
    // Entries 0 and 1 outlive either change, so the first two ids are compared. With a row lost,
    // `before` starts with the ids of backup-0 and backup-2, and a restored backup-1 breaks the
    // match. With a wrong slot path the ids start out right, and the match breaks because rows are
    // written anew.
    const bool kept = std::equal(after.begin(), after.begin() + std::min<std::size_t>(2, before.size()), before.begin());
    EXPECT_EQ(kept, c.tamper == nullptr) << "older rows are rewritten exactly when they differ from the list";
  }
}

// A batch holds directories and rows back until it ends, but never from a read through the store,
// and a file deleted inside the batch does not come back when it ends.
TEST_F(BackupStoreTest, BatchWritesAtTheEndAndBeforeAnyRead) {
  auto handle = open_db();
  store.set_db(handle);
  const fs::path a = project() / "a.txt", b = project() / "b.txt", c = project() / "c.txt";
  for (const auto& f : {a, b, c}) test::write_file(f, f.filename().string());
  const auto marker = session_dir() / "session.json";
  {
    // The destructor writes what is held back, so the closing brace of this block is a step of the
    // test. rows() and the file checks go past the store and do not set off a write.
    const BackupStore::Batch batch(store);
    snap(a);
    snap(b);
    EXPECT_TRUE(rows(handle, a).empty()) << "held back";
    EXPECT_FALSE(fs::exists(file_dir(a))) << "held back";
    EXPECT_EQ(store.entries_for("s1", a)->size(), 1u) << "memory has it at once";
    {
      // Batches nest. When this one ends the outer one is still open, so c stays pending along
      // with a and b.
      const BackupStore::Batch inner(store);
      snap(c);
    }
    EXPECT_TRUE(rows(handle, c).empty()) << "only the outermost batch writes";
    // Asking about b writes out everything pending and not b alone, as the row of a and the slot
    // of c show next.
    EXPECT_EQ(store.db_entries_for_path("s1", b).entries.size(), 1u) << "a read through the store sees them";
    EXPECT_EQ(rows(handle, a).size(), 1u);
    EXPECT_TRUE(fs::exists(file_dir(c) / "0.bak"));
    // The batch goes on holding back after that write, so a's second backup appears at the closing
    // brace. c has a pending change when it is deleted; the deletion has to drop that too, or the
    // end of the batch would bring the directory and rows back.
    snap(a);
    snap(c);
    store.delete_db_rows("s1", c);
  }
  EXPECT_EQ(rows(handle, a).size(), 2u);
  EXPECT_TRUE(fs::exists(file_dir(a) / "1.bak"));
  EXPECT_EQ(store.disk_file("s1", a)->count, 2u);
  EXPECT_EQ(rows(handle, b).size(), 1u);
  EXPECT_TRUE(rows(handle, c).empty()) << "deleted inside the batch";
  EXPECT_FALSE(fs::exists(file_dir(c))) << "deleted inside the batch";
  EXPECT_TRUE(fs::exists(marker));
  EXPECT_TRUE(store.last_access("s1").has_value());
}

TEST_F(BackupStoreTest, RowsNeedHarnessAndProjectKey) {
  test::LogCapture logs("warn");
  BackupStore bare;
  // The harness named here picks the directory on disk. It does not count as the harness for rows,
  // which set_harness supplies.
  bare.set_storage_dir(storage(), "opencode", 24);
  auto handle = open_db();
  bare.set_db(handle);
  test::write_file(project() / "a.txt", "a");
  ASSERT_TRUE(bare.snapshot("s1", project() / "a.txt", "d", std::nullopt));
  EXPECT_TRUE(logged("[qor] dual-write backup to DB skipped for " + (project() / "a.txt").string() +
                            ": harness not configured"));
  EXPECT_TRUE(fs::exists(file_dir(project() / "a.txt") / "0.bak")) << "the files are written all the same";
  // The harness is checked before the project key, so the second message can appear only once the
  // harness is set.
  bare.set_harness("opencode");
  ASSERT_TRUE(bare.snapshot("s1", project() / "a.txt", "d", std::nullopt));
  EXPECT_TRUE(logged("[qor] dual-write backup to DB skipped for " + (project() / "a.txt").string() +
                            ": project key not configured"));
  EXPECT_TRUE(rows(handle, project() / "a.txt").empty());
  bare.clear_db();
  EXPECT_FALSE(bare.db_and_harness());
}

// A slot that cannot be written (here: over the file-size limit) must leave the previous
// directory, its meta.json and its rows exactly as they were: renumbering half the slots would
// make meta.json name the wrong bytes.
TEST_F(BackupStoreTest, FailedSlotWriteKeepsThePreviousDirectoryAndRows) {
  auto handle = open_db();
  store.set_db(handle);
  const fs::path file = project() / "a.txt";
  take_versions(file, 20);
  const fs::path dir = file_dir(file);
  std::map<std::string, std::string> before;
  // Contents by file name, so that a file added, lost or altered shows up in one comparison.
  for (const auto& e : fs::directory_iterator(dir)) before[e.path().filename()] = test::read_file(e.path());
  const auto rows_before = rows(handle, file);

  test::write_file(file, std::string(64 * 1024, 'z'));  // read fine, but over the limit below to write
  // The lambda lifts the limit as soon as the snapshot returns; the write at the end of the test
  // puts the same 64 KiB down and needs it gone.
  auto id = [&] {
    test::FileSizeLimit limit(16 * 1024);
    return store.snapshot("s1", file, "manual snapshot", std::nullopt);
  }();

  ASSERT_TRUE(id) << "disk trouble never fails the snapshot";
  // The list in memory now runs from backup-1 to backup-20, while the disk still has backup-0 to
  // backup-19. Both count 20 entries, so it is the contents and ids that tell them apart.
  EXPECT_EQ(store.entries_for("s1", file)->back().backup_id, *id) << "memory stays authoritative";
  std::map<std::string, std::string> after;
  for (const auto& e : fs::directory_iterator(dir)) after[e.path().filename()] = test::read_file(e.path());
  EXPECT_EQ(after, before);
  EXPECT_FALSE(fs::exists(session_dir() / (storage::path_hash_of(file) + ".tmp")));
  const auto rows_after = rows(handle, file);
  ASSERT_EQ(rows_after.size(), rows_before.size());
  for (std::size_t i = 0; i < rows_after.size(); ++i) EXPECT_EQ(rows_after[i].backup_id, rows_before[i].backup_id);
  EXPECT_EQ(store.disk_file("s1", file)->count, 20u);

  // The next write that succeeds puts the whole list down, the kept entry included.
  test::write_file(file, "small");
  snap(file);
  // The second snapshot evicts once more and leaves backup-2 to backup-21. The large file is
  // backup-20 and lands in slot 18, the small one is backup-21 in slot 19.
  EXPECT_EQ(test::read_file(dir / "18.bak"), std::string(64 * 1024, 'z'));
  EXPECT_EQ(test::read_file(dir / "19.bak"), "small");
}

// In a batch, a file whose directory cannot be written keeps its previous directory and rows,
// while the other files of the batch get theirs.
TEST_F(BackupStoreTest, BatchWithAFailedDirectoryKeepsThatFilesRowsAndWritesTheOthers) {
  auto handle = open_db();
  store.set_db(handle);
  const fs::path a = project() / "a.txt", b = project() / "b.txt";
  take_versions(a, 2);
  take_versions(b, 2);
  const auto rows_a = rows(handle, a);
  ASSERT_EQ(rows_a.size(), 2u);
  const std::string meta_a = test::read_file(file_dir(a) / "meta.json");
  // 8 << 20 is 8388608 bytes. The slot and rows of b are written under the same limit and have to
  // fit, while the new content of a is 1024 bytes over it.
  constexpr std::size_t kLimit = 8 << 20;
  test::write_file(a, std::string(kLimit + 1024, 'z'));  // read fine, but over the limit below to write
  test::write_file(b, "v2");
  {
    test::FileSizeLimit limit(kLimit);
    // Declared after the limit and therefore destroyed before it, so the batch does its writing
    // while the limit is still in force. The other way round, the write for a would succeed.
    const BackupStore::Batch batch(store);
    snap(a);
    snap(b);
  }
  // The third backup of a exists in memory, but no row may name it, since there is no slot for it
  // on disk.
  const auto rows_a_after = rows(handle, a);
  ASSERT_EQ(rows_a_after.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) EXPECT_EQ(rows_a_after[i].backup_id, rows_a[i].backup_id);
  EXPECT_EQ(store.disk_file("s1", a)->count, 2u);
  EXPECT_EQ(test::read_file(file_dir(a) / "meta.json"), meta_a);
  const auto rows_b = rows(handle, b);
  ASSERT_EQ(rows_b.size(), 3u);
  EXPECT_EQ(rows_b.back().backup_id, store.entries_for("s1", b)->back().backup_id);
  EXPECT_EQ(test::read_file(file_dir(b) / "2.bak"), "v2");
  EXPECT_EQ(store.disk_file("s1", b)->count, 3u);
}

// The store does not read back the meta.json it wrote itself; one that another writer (another
// process of the session) replaced since is read again before the directory is changed.
TEST_F(BackupStoreTest, ADirectoryAnotherWriterChangedIsReadAgainBeforeItIsChanged) {
  const fs::path file = project() / "a.txt";
  take_versions(file, 3);
  const fs::path dir = file_dir(file);
  // The other writer's entry 1: other bytes of the same size, under another id.
  std::string meta = test::read_file(dir / "meta.json");
  const std::string id1 = (*store.entries_for("s1", file))[1].backup_id;
  const auto at = meta.find("\"" + id1 + "\"");
  ASSERT_NE(at, std::string::npos);
  // Starts one past the opening quote, so both quotes stay and the file is still valid JSON with a
  // foreign id in entry 1.
  meta.replace(at + 1, id1.size(), "elsewhere");
  test::write_file(dir / "meta.json.other", meta);
  // The rename puts a different file in place of meta.json. The slot then gets two bytes, as many
  // as "v1" has, so its size gives nothing away and the changed meta.json is the sign to go by.
  fs::rename(dir / "meta.json.other", dir / "meta.json");
  test::write_file(dir / "1.bak", "x1");

  test::write_file(file, "v3");
  snap(file);
  // The store's own list wins: 1.bak holds v1 again, and the foreign id is gone from meta.json.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(test::read_file(dir / fmt::format("{}.bak", i)), fmt::format("v{}", i)) << i;
  EXPECT_EQ(test::read_file(dir / "meta.json"), expected_meta(*store.entries_for("s1", file), file, "s1"));
}

TEST_F(BackupStoreTest, ConfigureStoreOrderAndAbsentStorageKeepsTheNamespace) {
  test::write_file(project() / "a.txt", "a");
  snap(project() / "a.txt");
  BackupStore other;
  // Both stores share one storage root. The harness keeps them apart, since each has its own
  // directory below it.
  configure_store(other, {"pi", "key", storage(), 24, nullptr});
  EXPECT_EQ(other.backups_root(), storage() / "pi/backups");
  EXPECT_TRUE(other.tracked_files("s1").empty()) << "another harness's namespace";
  // Without a storage directory the namespace is not opened anew: the root stays under pi, while
  // the database side already answers with opencode. The two can differ from here on.
  configure_store(other, {"opencode", "key", std::nullopt, 24, open_db()});
  EXPECT_EQ(other.backups_root(), storage() / "pi/backups");
  auto dh = other.db_and_harness();
  ASSERT_TRUE(dh);
  EXPECT_EQ(dh->second, "opencode");
  // A null handle detaches the database set by the call before, where an absent storage directory
  // leaves the old one in place.
  configure_store(other, {"opencode", "key", std::nullopt, 24, nullptr});
  EXPECT_FALSE(other.db_and_harness());
}

}  // namespace
}  // namespace qor::backup
