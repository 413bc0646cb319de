/*
 * Runs undo against real files: by single file, by the newest operation, and as a preview or
 * history that must change nothing. The fixture plays the editing tool, recording a backup first
 * and changing the file afterwards, and the tests then compare file contents, the store's lists,
 * warnings and error texts. A restart is imitated by opening a second BackupStore on the same
 * storage directory, with or without the same qor.db, so whatever it knows must come from there.
 * The last tests call the file steps beneath undo directly, without a store.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <sys/stat.h>

#include <memory>

#include "backup/store.h"
#include "backup/undo.h"
#include "bridge_test_support.h"
#include "db/state_db.h"
#include "storage/path_hash.h"
#include "storage_test_support.h"

namespace qor::backup {
namespace {

namespace fs = std::filesystem;

// The newline ends the captured line and is added here, so callers pass only the message.
bool logged(std::string_view line) { return test::LogCapture::has_line(std::string(line) + "\n"); }

// Uses lstat, so a symlink reports its own mode and not its target's. The mask drops the file type
// bits: a regular file's 0100640 becomes 0640 and can be compared with what chmod was given.
mode_t mode_of(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

std::vector<std::string> ids(const std::vector<BackupEntry>& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e.backup_id);
  return out;
}
// A file with no backups left has a null list in the store. Turning that into an empty vector lets
// a size check fail normally instead of dereferencing null.
std::vector<std::string> ids(const std::vector<BackupEntry>* list) { return list ? ids(*list) : std::vector<std::string>{}; }

// Joins the code and the message, so one comparison checks both.
std::string error_message(const error::QorError& e) { return std::string(e.code()) + ": " + e.message(); }

// A project with a store on disk (and optionally qor.db), and helpers that play the edit tools:
// back a file up under an operation, then change it.
class UndoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(project());
    open(store);
  }
  // Every store opened here gets the same harness, project key and directory. That is what lets a
  // second store find the first one's backups.
  void open(BackupStore& s) {
    s.set_harness("opencode");
    s.set_project_key("pk");
    s.set_storage_dir(tmp / "store", "opencode", 24);
  }
  fs::path project() const { return tmp / "proj"; }
  fs::path p(std::string_view rel) const { return project() / rel; }
  // Opens a new connection to the same qor.db on each call, so two stores share rows only through
  // the file, as two processes would. The handle is shared with the store and also returned, so a
  // test can change rows behind the store's back.
  db::StateDbHandle use_db(BackupStore& s) {
    auto conn = db::open_state_db(tmp / "qor.db");
    EXPECT_TRUE(conn.has_value());
    auto handle = std::make_shared<db::StateDb>(std::move(*conn));
    s.set_db(handle);
    return handle;
  }
  // The tool edits `file` to `text` inside operation `op` (none: a plain edit).
  std::string edit(const fs::path& file, std::string_view text, std::optional<std::string> op = std::nullopt) {
    // The snapshot must come before the write, or the backup would hold the new text. A failed
    // snapshot is reported but does not stop the helper, which then returns an empty id.
    auto id = store.snapshot("s1", file, "edit", std::move(op));
    EXPECT_TRUE(id) << (id ? "" : error_message(id.error()));
    test::write_file(file, text);
    return id ? *id : std::string();
  }
  // The tool creates `file` (and its directories) with `text` inside operation `op`.
  std::string create(const fs::path& file, std::string_view text, std::string op) {
    // The tombstone is recorded while the file and its new directories do not exist yet. The call
    // is given no list of directories, yet undo is later expected to remove the ones made on the
    // next line.
    std::string id = store.record_tombstone("s1", std::move(op), file, "create");
    fs::create_directories(file.parent_path());
    test::write_file(file, text);
    return id;
  }

  // Declared before the store so that it is destroyed after it: members go in reverse order, and
  // the directory outlives the store that uses it.
  test::TempDir tmp;
  BackupStore store;
};

TEST_F(UndoTest, OneFileComesBackWithContentAndModeAndWarnsWhenTheEditIsStillInPlace) {
  const fs::path a = p("a.txt");
  test::write_file(a, "v0");
  ::chmod(a.c_str(), 0640);
  edit(a, "v1");
  // This backup holds "v1", the bytes just before the edit. The mode is tightened only afterwards,
  // so seeing 0640 again after the undo proves that the mode comes from the backup and not from
  // the file.
  const std::string second = edit(a, "v2");
  ::chmod(a.c_str(), 0600);

  auto r = store.restore_latest("s1", a);
  ASSERT_TRUE(r) << error_message(r.error());
  EXPECT_EQ(r->entry.backup_id, second);
  EXPECT_EQ(r->warning, std::string(kExternalChangeWarning)) << "the edit being undone was still in place";
  EXPECT_EQ(test::read_file(a), "v1");
  EXPECT_EQ(mode_of(a), 0640u);

  // The file already holds what the next backup recorded: no warning.
  test::write_file(a, "v0");
  // This takes the older backup. It is the last one, so the file's list and its directory on disk
  // must both disappear with it.
  r = store.restore_latest("s1", a);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->warning, std::nullopt);
  EXPECT_EQ(store.entries_for("s1", a), nullptr);
  EXPECT_FALSE(fs::exists(tmp / "store/opencode/backups" / storage::path_hash("s1") / storage::path_hash_of(a)));

  r = store.restore_latest("s1", a);
  ASSERT_FALSE(r);
  EXPECT_EQ(error_message(r.error()), "no_undo_history: no undo history for: " + a.string());
}

TEST_F(UndoTest, ContentReplacesASymlinkInsteadOfWritingThroughIt) {
  const fs::path a = p("a.txt"), other = p("other.txt");
  test::write_file(a, "mine");
  test::write_file(other, "other");
  edit(a, "x");
  fs::remove(a);
  fs::create_symlink(other, a);
  // Writing through the link would put "mine" into other.txt and leave a.txt a link. The three
  // checks below rule out both.
  ASSERT_TRUE(store.restore_latest("s1", a));
  EXPECT_FALSE(fs::is_symlink(a));
  EXPECT_EQ(test::read_file(a), "mine");
  EXPECT_EQ(test::read_file(other), "other");
}

// The tool's own write is noted; whether undo then reports an external change, in the same run
// and after the store is opened anew (the record is read from beside the backups).
TEST_F(UndoTest, OnlyAChangeAfterTheSystemsOwnWriteIsExternal) {
  struct Case {
    const char* name;
    bool batched;        // the write is noted inside a batch
    const char* after;   // what the file holds at undo
    bool later_backup;   // a newer backup (of other bytes) not followed by a noted write
    bool warns;
  };
  const Case cases[] = {
      {"own write", false, "v1", false, false},
      {"own write in a batch", true, "v1", false, false},
      {"changed by hand after it", false, "v1 by hand", false, true},
      {"a later backup it does not follow", false, "v1", true, true},
  };
  for (bool reopen : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (reopen ? ", reopened" : ""));
      // Each round gets a file of its own, so backups and write records from one case cannot
      // affect the next.
      const fs::path a = p(std::string(c.name) + (reopen ? ".r" : ""));
      test::write_file(a, "v0");
      edit(a, "v1");
      if (c.batched) {
        // The batch ends with this block, before the undo, so the test covers a record made inside
        // a batch but read after it has closed.
        const BackupStore::Batch batch(store);
        store.note_own_write("s1", a, "v1");
      } else {
        store.note_own_write("s1", a, "v1");
      }
      if (c.later_backup) {
        // The noted write was "v1", but the newest backup now holds "v2" and no noted write
        // follows it. At undo the file holds "v1" again: it matches the old record and must still
        // warn, because that record belongs to an earlier backup.
        test::write_file(a, "v2");
        ASSERT_TRUE(store.snapshot("s1", a, "edit", std::nullopt));
      }
      test::write_file(a, c.after);
      // Opened only now, after the write was noted, so it can know about that write only from
      // disk. In the other rounds it stays unused.
      BackupStore reopened;
      if (reopen) open(reopened);
      auto r = (reopen ? reopened : store).restore_latest("s1", a);
      ASSERT_TRUE(r) << error_message(r.error());
      EXPECT_EQ(r->warning.has_value(), c.warns);
    }
  }
}

// What undo writes back is the system's own write too: a file's edits undone one after another, by
// file or by operation, warn of nothing, also when the store is opened anew between two undos; a
// change by hand after an undo still warns at the next one.
TEST_F(UndoTest, WhatUndoWroteBackIsNotAnExternalChange) {
  for (bool by_operation : {false, true}) {
    for (bool by_hand : {false, true}) {
      SCOPED_TRACE(fmt::format("by operation {}, by hand {}", by_operation, by_hand));
      const fs::path a = p(fmt::format("f{}{}", by_operation, by_hand));
      test::write_file(a, "v0");
      // Five edits leave backups of v0 to v4 and the file at v5. The operation ids carry both
      // flags, so no two rounds share an id.
      for (int i = 1; i <= 5; ++i) {
        const std::string text = fmt::format("v{}", i);
        edit(a, text, fmt::format("op-{}-{}{}", i, by_operation, by_hand));
        store.note_own_write("s1", a, text);
      }
      std::unique_ptr<BackupStore> reopened;
      for (int undone = 1; undone <= 5; ++undone) {
        SCOPED_TRACE(fmt::format("undo {}", undone));
        if (by_hand && undone == 4) test::write_file(a, "changed by hand");
        // The last two undos run in a store opened anew: the record is read from disk.
        if (undone == 4) {
          // Created once, at the fourth undo, and kept for the fifth. The fifth therefore checks a
          // write that the reopened store made itself.
          reopened = std::make_unique<BackupStore>();
          open(*reopened);
        }
        BackupStore& s = reopened ? *reopened : store;
        std::vector<std::string> warnings;
        if (by_operation) {
          // This call names a session and not a file. It still reaches this round's file because
          // every earlier round used up all five of its backups.
          auto r = s.restore_last_operation("s1");
          ASSERT_TRUE(r) << error_message(r.error());
          warnings = r->warnings;
        } else {
          auto r = s.restore_latest("s1", a);
          ASSERT_TRUE(r) << error_message(r.error());
          if (r->warning) warnings.push_back(*r->warning);
        }
        // Only the undo right after the change by hand warns. The fifth is silent again, since by
        // then the file holds what the fourth wrote.
        EXPECT_EQ(warnings.size(), by_hand && undone == 4 ? 1u : 0u);
        // After undo n the file holds v(5 - n): v4 after the first and v0 after the fifth. The
        // restored text is the same whether or not there was a warning.
        EXPECT_EQ(test::read_file(a), fmt::format("v{}", 5 - undone));
      }
    }
  }
}

TEST_F(UndoTest, SymlinkComesBackAsALink) {
  const fs::path link = p("link");
  // The target does not exist, so the snapshot has to record the link itself; following it would
  // find nothing to back up.
  fs::create_symlink("target-one", link);
  store.snapshot("s1", link, "edit", std::nullopt);
  fs::remove(link);
  test::write_file(link, "now a file");
  auto r = store.restore_latest("s1", link);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->warning, std::string(kExternalChangeWarning));
  EXPECT_EQ(fs::read_symlink(link), "target-one");
}

// Undoing a creation deletes the file; what it held by then stays recoverable.
TEST_F(UndoTest, UndoOfACreationKeepsTheContentBeforeDeletingAndRemovesCreatedDirectories) {
  const fs::path file = p("d1/d2/new.txt");
  create(file, "written after creation", "op1");
  test::write_file(p("d1/keep.txt"), "someone else's");

  auto r = store.restore_latest("s1", file);
  ASSERT_TRUE(r) << error_message(r.error());
  EXPECT_EQ(r->entry.kind, BackupKind::Tombstone);
  const auto* list = store.entries_for("s1", file);
  ASSERT_NE(list, nullptr);
  // The tombstone has been used up and the safety copy has taken its place, so the list holds one
  // entry and not two.
  ASSERT_EQ(list->size(), 1u);
  const BackupEntry& safety = list->back();
  EXPECT_EQ(safety.content, "written after creation");
  EXPECT_EQ(safety.op_id, std::nullopt) << "never part of a later operation undo";
  EXPECT_EQ(r->warning, fmt::format("file was deleted by undo; its content is kept as {} (undo the file again to "
                                    "bring it back)",
                                    safety.backup_id));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(fs::exists(p("d1/d2")));
  EXPECT_TRUE(fs::exists(p("d1/keep.txt"))) << "a created directory holding other files stays";

  // The safety copy is on disk too, so another process (or a restart) finds it.
  BackupStore next;
  open(next);
  // The directory d1/d2 was removed by the first undo, so this restore has to make it again before
  // it can write the file.
  auto back = next.restore_latest("s1", file);
  ASSERT_TRUE(back) << error_message(back.error());
  EXPECT_EQ(test::read_file(file), "written after creation");
}

TEST_F(UndoTest, UndoOfACreationWhoseFileIsGoneOrIsADirectory) {
  const fs::path gone = p("g/gone.txt");
  create(gone, "x", "op1");
  fs::remove(gone);
  // With the file already gone there is nothing to keep: no safety copy and no warning. The
  // tombstone is still used up and the directory made for the file is removed.
  auto r = store.restore_latest("s1", gone);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->warning, std::nullopt);
  EXPECT_FALSE(fs::exists(p("g")));
  EXPECT_EQ(store.entries_for("s1", gone), nullptr);

  const fs::path dir = p("now_a_dir");
  create(dir, "x", "op2");
  fs::remove(dir);
  fs::create_directory(dir);
  // A directory now stands where the file was created. Undo must not delete it, and it keeps the
  // tombstone so the undo can be tried again later.
  r = store.restore_latest("s1", dir);
  ASSERT_FALSE(r);
  EXPECT_EQ(error_message(r.error()), "io_error: I/O error on " + dir.string() + ": tombstone target is a directory");
  ASSERT_NE(store.entries_for("s1", dir), nullptr);
  EXPECT_EQ(store.entries_for("s1", dir)->back().kind, BackupKind::Tombstone) << "the backup stays";
}

TEST_F(UndoTest, DatabaseMissFallsBackToMemoryAndALaggingDatabaseIsMergedWithMemory) {
  test::LogCapture logs("info");
  const fs::path a = p("a.txt");
  test::write_file(a, "v0");
  // This backup exists in memory and on disk but has no row, so the undo below has to manage
  // without the database.
  edit(a, "v1");  // no database yet: no rows

  auto r = store.restore_latest("s1", a);
  ASSERT_TRUE(r);
  EXPECT_TRUE(logged(fmt::format("[qor] backup DB unavailable for session s1 path {}; falling back to disk", a.string())));
  EXPECT_EQ(test::read_file(a), "v0");

  auto handle = use_db(store);
  edit(a, "v1");
  const std::string newest = edit(a, "v2");
  {
    // The newest row is lost (a failed insert): undo must still put the newest backup back.
    auto conn = handle->lock();
    ASSERT_TRUE(conn->conn().execute("DELETE FROM backups WHERE backup_id = ?1", {std::string_view(newest)}));
  }
  r = store.restore_latest("s1", a);
  ASSERT_TRUE(r);
  // The database alone now offers just the older backup, which would bring back "v0". Merging with
  // memory finds the newer one, and "v1" returns.
  EXPECT_EQ(r->entry.backup_id, newest);
  EXPECT_EQ(test::read_file(a), "v1");
  EXPECT_EQ(ids(store.entries_for("s1", a)).size(), 1u);
}

TEST_F(UndoTest, AfterARestartTheDatabaseListIsUsedAndIdsKeepCountingUp) {
  use_db(store);
  const fs::path a = p("a.txt");
  test::write_file(a, "v0");
  edit(a, "v1");
  edit(a, "v2");

  BackupStore next;
  open(next);
  use_db(next);
  auto r = next.restore_latest("s1", a);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->entry.backup_id, "backup-1");
  EXPECT_EQ(test::read_file(a), "v1");
  // The two edits used backup-0 and backup-1. A fresh store that started counting from 0 again
  // would give a new backup an id already in use.
  EXPECT_GE(next.peek_next_id(), 2u);
}

// --- The newest operation ---

TEST_F(UndoTest, OperationRestoresEditedFilesDeletesCreatedOnesAndRemovesTheirDirectories) {
  // One file existed before the operation and one was created by it, so a single undo has to take
  // both paths: write the old bytes back and delete.
  const fs::path a = p("a.txt"), b = p("d/b.txt");
  test::write_file(a, "a0");
  edit(a, "a1", "op1");
  create(b, "b1", "op1");

  auto r = store.restore_last_operation("s1");
  ASSERT_TRUE(r) << error_message(r.error());
  EXPECT_EQ(r->op_id, "op1");
  ASSERT_EQ(r->restored.size(), 1u) << "deleted files are not listed";
  EXPECT_EQ(r->restored[0].path, a);
  EXPECT_EQ(test::read_file(a), "a0");
  EXPECT_FALSE(fs::exists(p("d")));
  // One warning per file: the edit to a.txt was never noted as the system's own write, and the
  // deletion of b.txt says where its content went.
  ASSERT_EQ(r->warnings.size(), 2u);
  EXPECT_EQ(r->warnings[0], a.string() + ": " + std::string(kExternalChangeWarning));
  EXPECT_TRUE(r->warnings[1].starts_with(b.string() + ": file was deleted by undo; its content is kept as backup-"));
  EXPECT_EQ(store.entries_for("s1", a), nullptr);
  EXPECT_EQ(store.entries_for("s1", b)->back().content, "b1");

  // b.txt still has its safety copy, but that belongs to no operation, so nothing is left to undo
  // at this level. There is no single file to name, so the message says "operation".
  auto again = store.restore_last_operation("s1");
  ASSERT_FALSE(again);
  EXPECT_EQ(error_message(again.error()), "no_undo_history: no undo history for: operation");
}

TEST_F(UndoTest, NewestOperationFirstAndFilesChangedLaterAreLeftOut) {
  const fs::path a = p("a.txt"), b = p("b.txt"), c = p("c.txt");
  for (const auto& f : {a, b, c}) test::write_file(f, "0");
  edit(a, "1", "op1");
  edit(b, "1", "op1");
  edit(a, "2", "op2");
  edit(c, "2", "op2");
  edit(c, "3");  // a later plain edit: c's newest backup is no longer op2's

  // Both a.txt and c.txt were changed by op2. For c.txt the newest backup is now the plain edit's,
  // and restoring op2's would throw away the "3".
  auto r = store.restore_last_operation("s1");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->op_id, "op2");
  ASSERT_EQ(r->restored.size(), 1u);
  EXPECT_EQ(r->restored[0].path, a);
  EXPECT_EQ(test::read_file(a), "1");
  EXPECT_EQ(test::read_file(c), "3");

  // With op2's backup of a.txt used up, op1's is the newest again for both a.txt and b.txt. The
  // plain backup on top of c.txt has no operation id and does not get in the way.
  r = store.restore_last_operation("s1");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->op_id, "op1");
  EXPECT_EQ(test::read_file(a), "0");
  EXPECT_EQ(test::read_file(b), "0");
}

// One file of three cannot be written: the undo changes nothing, on disk or in the store.
TEST_F(UndoTest, OperationIsAllOrNothingWhenAWriteFails) {
  const fs::path a = p("a/x.txt"), b = p("b.txt"), c = p("c.txt");
  fs::create_directories(p("a"));
  for (const auto& f : {a, b, c}) test::write_file(f, "0");
  edit(a, "1", "op1");
  edit(b, "1", "op1");
  edit(c, "1", "op1");
  fs::remove_all(p("a"));  // x.txt's directory is gone: the undo must create it
  fs::remove(b);
  fs::create_directory(b);  // b cannot be written

  // Before the undo a/x.txt was missing, c.txt held "1" and b.txt was a directory. Rolling back
  // means returning to exactly that state, not to what the edits left behind.
  auto r = store.restore_last_operation("s1");
  ASSERT_FALSE(r);
  EXPECT_EQ(error_message(r.error()),
            "io_error: I/O error on " + b.string() +
                ": Is a directory (os error 21); restore_last_operation aborted; partial_rollback: false; "
                "rollback_succeeded: true");
  EXPECT_FALSE(fs::exists(p("a"))) << "the restored file and the directory made for it are gone again";
  EXPECT_EQ(test::read_file(c), "1");
  // No list has lost its backup, which is what makes the second attempt below possible.
  for (const auto& f : {a, b, c}) EXPECT_EQ(ids(store.entries_for("s1", f)).size(), 1u) << f;

  fs::remove(b);
  test::write_file(b, "1");
  // Once the directory is out of the way the same call succeeds, so the failed attempt left
  // nothing that blocks a retry.
  r = store.restore_last_operation("s1");
  ASSERT_TRUE(r) << error_message(r.error());
  for (const auto& f : {a, b, c}) EXPECT_EQ(test::read_file(f), "0") << f;
}

TEST_F(UndoTest, OperationRollsBackWhenACreatedPathIsNowADirectory) {
  const fs::path a = p("a.txt"), created = p("made.txt"), z = p("z.txt");
  test::write_file(a, "0");
  edit(a, "1", "op1");
  create(created, "new", "op1");
  create(z, "new z", "op1");
  // Turns one created path into a directory, which undo refuses to delete. The other two files
  // then have to end up as the operation left them.
  fs::remove(z);
  fs::create_directory(z);

  auto r = store.restore_last_operation("s1");
  ASSERT_FALSE(r);
  EXPECT_NE(error_message(r.error()).find("tombstone target is a directory; restore_last_operation aborted; "
                                          "partial_rollback: false; rollback_succeeded: true"),
            std::string::npos)
      << error_message(r.error());
  EXPECT_EQ(test::read_file(a), "1");
  EXPECT_EQ(test::read_file(created), "new") << "the deleted file came back";
  EXPECT_EQ(store.entries_for("s1", created)->back().kind, BackupKind::Tombstone) << "its safety copy was withdrawn";
  // Deleting made.txt would have added a safety copy. A list of one entry that is still the
  // tombstone shows that the store was rolled back along with the disk.
  EXPECT_EQ(store.entries_for("s1", created)->size(), 1u);
}

// An injected failure the undo cannot foresee: the disk refuses a large write midway.
TEST_F(UndoTest, OperationRollsBackAWriteThatFailsMidway) {
  const fs::path a = p("a.txt"), big = p("big.txt");
  test::write_file(a, "a0");
  // The backup of this file is 64 KiB, four times the limit set below, while the other contents
  // are a few bytes long. Only this one write can hit the limit.
  test::write_file(big, std::string(64 * 1024, 'b'));
  edit(a, "a1", "op1");
  edit(big, "small", "op1");

  // The lambda keeps the limit in force for the whole undo and lifts it before the checks. The
  // rollback runs under it too, which works because "a1" and "small" fit easily.
  auto r = [&] {
    test::FileSizeLimit limit(16 * 1024);
    return store.restore_last_operation("s1");
  }();

  ASSERT_FALSE(r);
  EXPECT_NE(error_message(r.error()).find("File too large (os error 27); restore_last_operation aborted"), std::string::npos);
  EXPECT_EQ(test::read_file(a), "a1");
  EXPECT_EQ(test::read_file(big), "small");
}

// The parameter chooses where the reopened store finds the operation: true attaches qor.db to both
// stores, false leaves only the files on disk.
class UndoAfterRestartTest : public UndoTest, public ::testing::WithParamInterface<bool> {};

TEST_P(UndoAfterRestartTest, OperationComesFromTheDatabaseOrFromDisk) {
  const bool with_db = GetParam();
  const fs::path a = p("a.txt"), b = p("n/b.txt");
  test::write_file(a, "0");
  // Attached before the edits, so that their backups get rows for the second store to read.
  if (with_db) use_db(store);
  edit(a, "1", "op1");
  create(b, "x", "op1");

  test::LogCapture logs("info");
  BackupStore next;
  open(next);
  if (with_db) use_db(next);
  auto r = next.restore_last_operation("s1");
  ASSERT_TRUE(r) << error_message(r.error());
  EXPECT_EQ(r->op_id, "op1");
  EXPECT_EQ(test::read_file(a), "0");
  EXPECT_FALSE(fs::exists(p("n")));
  // The fallback must be logged exactly when there is no database. Its absence in the other round
  // shows that the rows were really used.
  EXPECT_EQ(logged("[qor] backup latest operation DB unavailable for session s1; falling back to disk"), !with_db);
}

// Names the two runs after their source, so a failure is easier to read than a bare index.
INSTANTIATE_TEST_SUITE_P(Sources, UndoAfterRestartTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "database" : "disk"; });

// --- Preview and history: what undo would do, without doing it ---

TEST_F(UndoTest, PreviewNamesWhatUndoRestoresAndChangesNothing) {
  use_db(store);
  const fs::path a = p("a.txt"), b = p("b.txt"), c = p("new/c.txt");
  test::write_file(a, "0");
  test::write_file(b, "0");
  edit(a, "1", "op1");
  edit(b, "1", "op1");
  create(c, "c", "op1");
  // Taken before the previews and compared after them: a preview must not use up a backup id.
  const auto next_id = store.peek_next_id();

  BackupStore from_disk, from_db;  // after a restart: nothing in memory
  open(from_disk);
  open(from_db);
  use_db(from_db);
  // The pointers are to const, so preview has to work without changing the store. All three
  // sources must give the same files in the same order, including the created one, which the undo
  // result does not list as restored.
  for (const BackupStore* s : {&store, &from_disk, &from_db}) {
    auto op = s->preview_last_operation("s1");
    ASSERT_TRUE(op) << error_message(op.error());
    EXPECT_EQ(*op, (std::vector<fs::path>{a, b, c}));
  }
  EXPECT_EQ(from_disk.entries_for("s1", a), nullptr) << "nothing loaded";
  EXPECT_EQ(from_db.entries_for("s1", a), nullptr) << "nothing loaded";
  auto one = from_disk.preview_file("s1", a, "a.txt");
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, a);
  // The third argument is the name shown to the user: the error repeats "never.txt" and not the
  // full path.
  auto none = store.preview_file("s1", p("never.txt"), "never.txt");
  ASSERT_FALSE(none);
  EXPECT_EQ(error_message(none.error()), "no_undo_history: no undo history for: never.txt");
  EXPECT_EQ(store.peek_next_id(), next_id);
  EXPECT_EQ(test::read_file(a), "1");

  // A plain edit after the operation: the preview, like undo, leaves that file out.
  store.clear_db();
  // The database is detached first, so this backup never gets a row. It belongs to no operation
  // and is now the newest one for b.txt.
  edit(b, "2");
  auto op = store.preview_last_operation("s1");
  ASSERT_TRUE(op);
  EXPECT_EQ(*op, (std::vector<fs::path>{a, c})) << "memory is consulted when the database has nothing";
  // Undo must agree with the preview just made: b.txt keeps the later edit, and a.txt goes back.
  auto undone = store.restore_last_operation("s1");
  ASSERT_TRUE(undone);
  EXPECT_EQ(test::read_file(b), "2");
  EXPECT_EQ(test::read_file(a), "0");
}

// Without a storage directory the backups live in memory only; preview must see what undo sees.
TEST_F(UndoTest, PreviewOfAnOperationKeptOnlyInMemory) {
  BackupStore mem;
  // No storage directory and no database are set, so memory is the only place the next calls can
  // find the operation.
  mem.set_harness("opencode");
  const fs::path a = p("a.txt");
  test::write_file(a, "0");
  ASSERT_TRUE(mem.snapshot("s1", a, "edit", "op1"));
  auto op = mem.preview_last_operation("s1");
  ASSERT_TRUE(op) << error_message(op.error());
  EXPECT_EQ(*op, std::vector<fs::path>{a});
  auto undone = mem.restore_last_operation("s1");
  ASSERT_TRUE(undone);
  EXPECT_EQ(undone->op_id, "op1");
}

TEST_F(UndoTest, HistoryListsOldestFirstFromEverySource) {
  const fs::path a = p("a.txt");
  test::write_file(a, "0");
  const std::string first = edit(a, "1");
  const std::string second = edit(a, "2");
  EXPECT_EQ(ids(store.history("s1", a)), (std::vector<std::string>{first, second}));
  // Never asked to load anything, so its history has to be read from the files the first store
  // wrote.
  BackupStore next;  // from disk
  open(next);
  auto from_disk = next.history("s1", a);
  ASSERT_EQ(from_disk.size(), 2u);
  EXPECT_EQ(from_disk.back().backup_id, second);
  EXPECT_EQ(next.entries_for("s1", a), nullptr) << "reading the history loads nothing";
  // Histories are kept per session: the same path under another session id gives an empty list and
  // not an error.
  EXPECT_TRUE(store.history("other", a).empty());
}

// --- File steps ---

TEST(RemoveCreatedDirs, DeepestFirstAndOnlyEmptyOnes) {
  test::TempDir tmp;
  fs::create_directories(tmp / "a/b/c");
  fs::create_directories(tmp / "x/y");
  test::write_file(tmp / "x/keep", "k");
  // The list is out of order and names a/b twice. a can go only after a/b/c and a/b, so taking the
  // paths as listed would fail on the very first one.
  const std::vector<fs::path> dirs = {tmp / "a", tmp / "a/b/c", tmp / "a/b", tmp / "a/b", tmp / "x/y", tmp / "x"};
  // The result is false because of x alone, yet the other directories are gone: one that cannot be
  // removed does not stop the rest.
  EXPECT_FALSE(remove_created_dirs_strict(dirs)) << "x holds a file";
  EXPECT_FALSE(fs::exists(tmp / "a"));
  EXPECT_TRUE(fs::exists(tmp / "x/keep"));
  EXPECT_FALSE(fs::exists(tmp / "x/y"));
  fs::remove(tmp / "x/keep");
  EXPECT_TRUE(remove_created_dirs_strict(dirs)) << "already gone counts as removed";
}

TEST(PriorState, RollbackPutsEachKindBack) {
  test::TempDir tmp;
  const fs::path file = tmp / "f", link = tmp / "l", missing = tmp / "m";
  test::write_file(file, "bytes");
  ::chmod(file.c_str(), 0751);
  fs::create_symlink("somewhere", link);
  // A path with nothing at it is captured successfully as Missing and is not an error, because
  // rollback needs to know that it should delete whatever appears there.
  auto f = capture_prior_state(file), l = capture_prior_state(link), m = capture_prior_state(missing);
  ASSERT_TRUE(f && l && m);
  EXPECT_EQ(f->kind, Node::Kind::Regular);
  EXPECT_EQ(l->kind, Node::Kind::Symlink);
  EXPECT_EQ(m->kind, Node::Kind::Missing);

  test::write_file(file, "changed");
  ::chmod(file.c_str(), 0600);
  fs::remove(link);
  // The link's place is taken by a regular file, so rollback has to remove that file before it can
  // make the link again.
  test::write_file(link, "a file now");
  test::write_file(missing, "created");
  EXPECT_TRUE(rollback_to_prior_state(file, *f));
  EXPECT_TRUE(rollback_to_prior_state(link, *l));
  EXPECT_TRUE(rollback_to_prior_state(missing, *m));
  EXPECT_EQ(test::read_file(file), "bytes");
  EXPECT_EQ(mode_of(file), 0751u);
  EXPECT_EQ(fs::read_symlink(link), "somewhere");
  // symlink_status does not follow links, so even a dangling link left at the path would be
  // noticed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(missing)));
}

}  // namespace
}  // namespace qor::backup
