/*
 * Tests saving files into named checkpoints and bringing them back. Checkpoints are kept per
 * session and name; create reads the listed files, or the session's tracked files from the
 * BackupStore when the list is empty, and restore writes chosen paths back as one unit. The tests
 * change the project between the two calls and then look at the file system. The last two deal
 * with the mutation lock, which the fixture places inside the temporary directory.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <future>

#include "backup/store.h"
#include "bridge_test_support.h"
#include "checkpoint/store.h"
#include "storage_test_support.h"

namespace qor::checkpoint {
namespace {

namespace fs = std::filesystem;

// Joins code and message so that one comparison checks both.
std::string error_message(const error::QorError& e) { return std::string(e.code()) + ": " + e.message(); }

// Uses lstat, so if a path is wrongly left as a symlink the mode of the link itself is seen and
// not that of its target.
mode_t mode_of(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class CheckpointStoreTest : public ::testing::Test {
 protected:
  // The locks directory is deliberately not among those created here, so the store has to cope
  // with a lock path whose parent does not exist.
  void SetUp() override {
    fs::create_directories(project());
    store.set_lock_path(tmp / "locks/checkpoint.lock");
  }
  fs::path project() const { return tmp / "proj"; }
  fs::path p(std::string_view rel) const { return project() / rel; }
  // For checkpoints that are expected to succeed: a failure is reported with its message, but the
  // test goes on with an empty info. Tests that expect a refusal call store.create directly.
  CheckpointInfo create(std::vector<fs::path> files, std::string_view name = "cp") {
    auto info = store.create("s1", name, files, backups);
    EXPECT_TRUE(info) << (info ? "" : error_message(info.error()));
    return info ? *info : CheckpointInfo{};
  }

  test::TempDir tmp;
  backup::BackupStore backups;
  CheckpointStore store;
};

TEST_F(CheckpointStoreTest, CreateSkipsUnreadableFilesAndRefusesWhenNoneCouldBeRead) {
  test::write_file(p("a.txt"), "a");
  fs::create_directory(p("dir"));
  // One readable file is enough for success. The missing path and the directory are listed as
  // skipped, in the order given, each with its own reason.
  auto info = create({p("a.txt"), p("missing.txt"), p("dir")});
  EXPECT_EQ(info.file_count, 1u);
  ASSERT_EQ(info.skipped.size(), 2u);
  EXPECT_EQ(info.skipped[0].path, p("missing.txt"));
  EXPECT_EQ(info.skipped[0].error, "No such file or directory (os error 2)");
  EXPECT_EQ(info.skipped[1].error, "not a regular file or symlink");
  EXPECT_FALSE(fs::exists(tmp / "locks/checkpoint.lock")) << "released";

  // With no readable file at all the call fails, and it must do so before it replaces the
  // checkpoint already stored as cp.
  auto refused = store.create("s1", "cp", {p("missing.txt")}, backups);
  ASSERT_FALSE(refused);
  EXPECT_EQ(error_message(refused.error()),
            "file_not_found: file not found: " + p("missing.txt").string() + ": No such file or directory (os error 2)");
  ASSERT_TRUE(store.get("s1", "cp"));
  EXPECT_EQ((*store.get("s1", "cp"))->files.size(), 1u) << "the earlier checkpoint of that name stays";

  // An empty list differs from a list of unreadable files: this session has no tracked files
  // either, so there is nothing to fail on.
  EXPECT_EQ(create({}, "empty").file_count, 0u) << "no tracked files: an empty checkpoint";
  // Reusing the name overwrites, so the session holds cp and empty, which makes 2 and not 3.
  create({p("a.txt")});  // replaces "cp"
  EXPECT_EQ(store.list("s1").size(), 2u);
  EXPECT_EQ(store.total(), 2u);
  EXPECT_EQ(store.count("other"), 0u);
  auto missing = store.get("other", "cp");
  ASSERT_FALSE(missing);
  EXPECT_EQ(error_message(missing.error()), "checkpoint_not_found: checkpoint not found: cp");
}

TEST_F(CheckpointStoreTest, EmptyListTakesTheSessionsTrackedFiles) {
  test::write_file(p("t.txt"), "t");
  // The snapshot is what makes the file a tracked one of session s1; the checkpoint below names no
  // files and has to find it there.
  ASSERT_TRUE(backups.snapshot("s1", p("t.txt"), "d", std::nullopt));
  auto info = create({});
  EXPECT_EQ(info.file_count, 1u);
  EXPECT_EQ((*store.get("s1", "cp"))->file_paths(), std::vector<fs::path>{p("t.txt")});
}

// Contents, permission bits and links come back, whatever took their place meanwhile.
TEST_F(CheckpointStoreTest, RestoreBringsBackContentModesAndSymlinks) {
  test::write_file(p("a.txt"), "a");
  ::chmod(p("a.txt").c_str(), 0751);
  fs::create_symlink("a.txt", p("link"));
  fs::create_directories(p("d/e"));
  // Seen from d/e the target leads back to a.txt in the project. The link's text must return
  // exactly as written, not resolved to an absolute path.
  fs::create_symlink("../../a.txt", p("d/e/deep"));
  test::write_file(p("b.txt"), "b");
  ::chmod(p("b.txt").c_str(), 0664);
  create({p("a.txt"), p("link"), p("d/e/deep"), p("b.txt")});

  fs::remove(p("a.txt"));
  fs::create_symlink("b.txt", p("a.txt"));  // a file became a link
  fs::remove(p("link"));
  test::write_file(p("link"), "a link became a file");
  fs::remove_all(p("d"));  // a link and its directories are gone
  ::chmod(p("b.txt").c_str(), 0600);

  auto info = store.restore("s1", "cp", (*store.get("s1", "cp"))->file_paths());
  ASSERT_TRUE(info) << error_message(info.error());
  EXPECT_EQ(info->file_count, 4u);
  EXPECT_FALSE(fs::is_symlink(p("a.txt")));
  EXPECT_EQ(test::read_file(p("a.txt")), "a");
  EXPECT_EQ(mode_of(p("a.txt")), 0751u);
  EXPECT_EQ(test::read_file(p("b.txt")), "b") << "the link was not written through";
  EXPECT_EQ(fs::read_symlink(p("link")), "a.txt");
  EXPECT_EQ(fs::read_symlink(p("d/e/deep")), "../../a.txt");
  EXPECT_EQ(mode_of(p("b.txt")), 0664u);

  // A checkpoint is not used up by a restore.
  test::write_file(p("a.txt"), "again");
  // Restores one path out of the four, so a restore need not cover the whole checkpoint.
  ASSERT_TRUE(store.restore("s1", "cp", {p("a.txt")}));
  EXPECT_EQ(test::read_file(p("a.txt")), "a");
}

TEST_F(CheckpointStoreTest, RestoreOfAPathNotInTheCheckpointTouchesNothing) {
  test::write_file(p("a.txt"), "a");
  create({p("a.txt")});
  test::write_file(p("a.txt"), "changed");
  // The known path comes first in the list and still keeps its changed content, so the paths must
  // be checked before anything is written.
  auto r = store.restore("s1", "cp", {p("a.txt"), p("other.txt")});
  ASSERT_FALSE(r);
  EXPECT_EQ(error_message(r.error()), "file_not_found: file not found: " + p("other.txt").string());
  EXPECT_EQ(test::read_file(p("a.txt")), "changed");
}

// The second file cannot be written: the first is put back as it was before the restore, and
// the directories the restore made are removed again.
TEST_F(CheckpointStoreTest, RestoreIsAllOrNothing) {
  fs::create_directories(p("new"));
  test::write_file(p("new/a.txt"), "a from checkpoint");
  // The size is chosen against the limit set below: 64 KiB cannot be written under 16 KiB, whereas
  // the 17 bytes of new/a.txt can, so the restore fails on its second file.
  test::write_file(p("z.txt"), std::string(64 * 1024, 'z'));
  create({p("new/a.txt"), p("z.txt")});
  fs::remove_all(p("new"));
  test::write_file(p("z.txt"), "small now");

  // The lambda confines the size limit to the restore, so it is lifted again before the checks
  // run.
  auto r = [&] {
    test::FileSizeLimit limit(16 * 1024);
    return store.restore("s1", "cp", {p("new/a.txt"), p("z.txt")});
  }();

  ASSERT_FALSE(r);
  EXPECT_EQ(error_message(r.error()), "io_error: I/O error on " + p("z.txt").string() +
                                          ": failed to restore checkpoint file contents: File too large (os error 27)");
  EXPECT_FALSE(fs::exists(p("new"))) << "the restored file and its directory are gone again";
  EXPECT_EQ(test::read_file(p("z.txt")), "small now");
}

TEST_F(CheckpointStoreTest, ALockHeldElsewhereTimesOut) {
  fs::create_directories(tmp / "locks");
  test::LockHolder holder(tmp / "locks/checkpoint.lock", 1000);
  // Waits until the holder reports that it has the lock; otherwise create could get there first
  // and succeed.
  ASSERT_EQ(holder.next_line(), "acquired");
  store.set_lock_timeout_for_test(std::chrono::milliseconds(300));
  test::write_file(p("a.txt"), "a");
  auto r = store.create("s1", "cp", {p("a.txt")}, backups);
  ASSERT_FALSE(r);
  EXPECT_EQ(error_message(r.error()), "io_error: I/O error on " + (tmp / "locks/checkpoint.lock").string() +
                                          ": timed out acquiring checkpoint mutation lock");
  // The timeout strikes before anything is stored, so no checkpoint is left from the failed call.
  EXPECT_EQ(store.total(), 0u);
}

// A lock taken on another thread beforehand serves one creation and is let go with it: the next
// creation takes the lock again without waiting.
TEST_F(CheckpointStoreTest, ALockTakenBeforehandIsReleasedWithTheCheckpoint) {
  test::write_file(p("a.txt"), "a");
  // The get() waits for the other thread to finish, so the lock arrives here already taken and is
  // released later from a different thread than the one that took it.
  auto held = std::async(std::launch::async, [this] { return acquire_mutation_lock(store); }).get();
  ASSERT_TRUE(held) << error_message(held.error());
  // Ownership of the lock moves into create, which uses it instead of taking the lock a second
  // time.
  auto made = store.create("s1", "cp", {p("a.txt")}, backups, std::move(*held));
  ASSERT_TRUE(made) << error_message(made.error());
  EXPECT_EQ(made->file_count, 1u);
  // The short timeout turns a lock that was not released into a quick failure rather than a long
  // wait.
  store.set_lock_timeout_for_test(std::chrono::milliseconds(200));
  EXPECT_TRUE(acquire_mutation_lock(store)) << "the lock outlived its checkpoint";
}

}  // namespace
}  // namespace qor::checkpoint
