/*
 * Checks how user files are replaced on disk, singly and in batches, using a fresh temporary
 * directory for each test. A hard-linked file, or one in a directory that takes no new entries,
 * has to be written in place, which the tests detect by comparing inode numbers. Batches work in
 * runs of 64 files, so the index of a blocked file decides how many of the others end up changed.
 * The batch tests also search for leftover temporaries.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "storage_test_support.h"
#include "write_pipeline/file_write.h"

namespace qor::write_pipeline {
namespace {

namespace fs = std::filesystem;

// Uses EXPECT, since ASSERT cannot be used in a function that returns a value; on failure the
// zeroed struct is returned. It follows symbolic links.
struct stat stat_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st;
}

class FileWriteTest : public ::testing::Test {
 protected:
  fs::path file(std::string_view name) const { return tmp.path() / name; }
  test::TempDir tmp;
};

TEST_F(FileWriteTest, ReplacesContentAndKeepsPermissionBits) {
  const fs::path f = file("a.sh");
  // The new text is shorter than the old, so a tail left by a missing truncation would show.
  test::write_file(f, "old text that is longer\n");
  ::chmod(f.c_str(), 0751);
  ASSERT_TRUE(write_user_file(f, "new\n"));
  EXPECT_EQ(test::read_file(f), "new\n");
  EXPECT_EQ(stat_of(f).st_mode & 07777, 0751u);
  // No temporary sibling is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);
}

TEST_F(FileWriteTest, NewFileGetsUmaskedDefaultMode) {
  // 0666 with the bits of 022 cleared is the expected 0644. The umask belongs to the whole
  // process, so it is put back before the ASSERT can leave the test.
  const mode_t old = ::umask(022);
  const fs::path f = file("new.txt");
  auto w = write_user_file(f, "x");
  ::umask(old);
  ASSERT_TRUE(w);
  EXPECT_EQ(test::read_file(f), "x");
  EXPECT_EQ(stat_of(f).st_mode & 07777, 0644u);
}

// A rename over a.txt would give that name a new inode and leave b.txt with the old text, so the
// write has to go into the existing file.
TEST_F(FileWriteTest, HardLinkedFileKeepsItsInodeAndEveryNameSeesTheText) {
  const fs::path f = file("a.txt");
  const fs::path other = file("b.txt");
  test::write_file(f, "one two three\n");
  ASSERT_EQ(::link(f.c_str(), other.c_str()), 0);
  const ino_t ino = stat_of(f).st_ino;
  ASSERT_TRUE(write_user_file(f, "short\n"));
  EXPECT_EQ(stat_of(f).st_ino, ino);
  EXPECT_EQ(test::read_file(other), "short\n");
}

// A rename over the link's own path would turn it into a regular file and leave real.txt with the
// old text.
TEST_F(FileWriteTest, SymbolicLinkIsFollowedAndStaysALink) {
  const fs::path target = file("real.txt");
  const fs::path link = file("link.txt");
  test::write_file(target, "old");
  fs::create_symlink(target, link);
  ASSERT_TRUE(write_user_file(link, "new"));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link)));
  EXPECT_EQ(test::read_file(target), "new");
}

// Replacing by rename needs write permission on the directory, not on the file, so mode 0444 alone
// would not stop it; the refusal has to come from the file's own permissions.
TEST_F(FileWriteTest, ReadOnlyFileIsRefusedAndUnchanged) {
  if (::geteuid() == 0) GTEST_SKIP() << "root may write read-only files";
  const fs::path f = file("ro.txt");
  test::write_file(f, "keep");
  ::chmod(f.c_str(), 0444);
  auto w = write_user_file(f, "lost");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), std::errc::permission_denied);
  EXPECT_EQ(test::read_file(f), "keep");
}

TEST_F(FileWriteTest, FileInReadOnlyDirectoryIsWrittenInPlace) {
  if (::geteuid() == 0) GTEST_SKIP() << "root may write anywhere";
  const fs::path dir = file("locked");
  fs::create_directory(dir);
  const fs::path f = dir / "a.txt";
  test::write_file(f, "old");
  const ino_t ino = stat_of(f).st_ino;
  ::chmod(dir.c_str(), 0555);
  // With mode 0555 no sibling can be created here, so the text goes into the existing inode. The
  // mode is restored before the asserts, so the temporary directory can be removed even when one
  // fails.
  auto w = write_user_file(f, "new");
  ::chmod(dir.c_str(), 0755);
  ASSERT_TRUE(w);
  EXPECT_EQ(test::read_file(f), "new");
  EXPECT_EQ(stat_of(f).st_ino, ino);
}

// Names in `dir` that are not in `expected`: temporaries left behind.
std::vector<std::string> strays(const fs::path& dir, std::set<std::string> expected) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    // Names are compared relative to `dir`, as in d1/a.txt, and the walk also yields directories,
    // so those belong in `expected` too.
    if (!expected.count(e.path().lexically_relative(dir).string())) out.push_back(e.path().string());
  }
  return out;
}

// Every kind of file a many-file write meets takes the road write_user_file would give it.
TEST_F(FileWriteTest, ManyFilesEachTakeTheirOwnRoad) {
  fs::create_directories(file("d1"));
  fs::create_directories(file("d2"));
  test::write_file(file("d1/a.txt"), "a old");
  ::chmod(file("d1/a.txt").c_str(), 0751);
  test::write_file(file("d2/b.txt"), "b old, longer than the new text");
  test::write_file(file("d2/linked.txt"), "linked old");
  fs::create_hard_link(file("d2/linked.txt"), file("d2/other-name.txt"));
  const ino_t linked_ino = stat_of(file("d2/linked.txt")).st_ino;
  test::write_file(file("d1/target.txt"), "target old");
  fs::create_symlink("target.txt", file("d1/link.txt"));
  // The target does not exist yet; writing through the link has to create made-by-write.txt next
  // to it in d1.
  fs::create_symlink("made-by-write.txt", file("d1/dangling.txt"));

  const std::vector<FileText> files{{file("d1/a.txt"), "a new"},           {file("d2/b.txt"), "b new"},
                                    {file("d2/linked.txt"), "linked new"}, {file("d1/link.txt"), "through link"},
                                    {file("d1/dangling.txt"), "dangling"}, {file("d2/new.txt"), "created"}};
  ASSERT_TRUE(write_user_files(files));

  EXPECT_EQ(test::read_file(file("d1/a.txt")), "a new");
  EXPECT_EQ(stat_of(file("d1/a.txt")).st_mode & 07777, 0751u);
  EXPECT_EQ(test::read_file(file("d2/b.txt")), "b new");
  EXPECT_EQ(test::read_file(file("d2/other-name.txt")), "linked new");
  EXPECT_EQ(stat_of(file("d2/linked.txt")).st_ino, linked_ino);
  EXPECT_TRUE(fs::is_symlink(file("d1/link.txt")));
  EXPECT_EQ(test::read_file(file("d1/target.txt")), "through link");
  EXPECT_EQ(test::read_file(file("d1/made-by-write.txt")), "dangling");
  EXPECT_EQ(test::read_file(file("d2/new.txt")), "created");
  EXPECT_THAT(strays(tmp.path(), {"d1", "d2", "d1/a.txt", "d2/b.txt", "d2/linked.txt", "d2/other-name.txt",
                                  "d1/target.txt", "d1/link.txt", "d1/dangling.txt", "d1/made-by-write.txt",
                                  "d2/new.txt"}),
              ::testing::IsEmpty());
}

// A file that cannot be written stops the batch before any file changes, and the first such file
// names itself, however many there are.
TEST_F(FileWriteTest, ManyFilesStopAtTheFirstThatCannotBeWrittenAndChangeNothing) {
  test::write_file(file("a.txt"), "a old");
  fs::create_directories(file("dir"));
  test::write_file(file("c.txt"), "c old");
  ::mkfifo(file("fifo").c_str(), 0644);
  // Two entries are unwritable, at index 1 and 3, and index 1 is the one reported. a.txt stands
  // before it and c.txt after it, so both sides of the failure are checked.
  auto w = write_user_files(
      {{file("a.txt"), "a new"}, {file("dir"), "x"}, {file("c.txt"), "c new"}, {file("fifo"), "y"}});
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().index, 1u);
  EXPECT_EQ(w.error().error, std::errc::is_a_directory);
  EXPECT_EQ(test::read_file(file("a.txt")), "a old");
  EXPECT_EQ(test::read_file(file("c.txt")), "c old");
  EXPECT_THAT(strays(tmp.path(), {"a.txt", "dir", "c.txt", "fifo"}), ::testing::IsEmpty());
}

// Past the first run of files (runs of 64), a failure leaves the runs before it written and nothing
// of its own run or after it.
TEST_F(FileWriteTest, ManyFilesFailingInALaterRunKeepTheEarlierRunsWritten) {
  std::vector<std::string> texts;
  std::vector<FileText> files;
  std::set<std::string> names;
  for (int i = 0; i < 150; ++i) {
    const std::string name = "f" + std::to_string(i);
    names.insert(name);
    // With runs of 64, index 130 lies in the third run, 128 to 191. Files 0 to 127 are therefore
    // new, while 128 and 129 stay old although they come before the blocked one.
    if (i == 130) {
      fs::create_directories(file(name));
    } else {
      test::write_file(file(name), "old");
    }
    texts.push_back("new " + name);
  }
  // Built in a second loop, once `texts` has stopped growing, so its strings no longer move while
  // entries are made from them.
  for (int i = 0; i < 150; ++i) files.push_back({file("f" + std::to_string(i)), texts[i]});
  auto w = write_user_files(files);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().index, 130u);
  for (int i = 0; i < 150; ++i) {
    if (i == 130) continue;
    const std::string got = test::read_file(file("f" + std::to_string(i)));
    if (i < 128) {
      EXPECT_EQ(got, texts[i]) << i;
    } else {
      EXPECT_EQ(got, "old") << i;
    }
  }
  EXPECT_THAT(strays(tmp.path(), names), ::testing::IsEmpty());
}

// Work handed to a many-file write runs once, before any file is replaced, whether the write then
// succeeds or fails; the files end as they would without it (the first three runs of 64 go as one).
TEST_F(FileWriteTest, ManyFilesRunTheWorkBeforeTheRenamesOnceAndTheWorkAfterThemOnSuccess) {
  struct Case {
    int blocked;                // the file made a directory, which cannot be written; -1: none
    int written;                // files that hold their new text after the write
  };
  constexpr int kFiles = 220;
  // Three runs of 64 make 192 files. A block at 5 or 140 lies within them and leaves nothing
  // written; one at 200 lies in the fourth run, so files 0 to 191 are new and 192 to 199 stay old.
  for (const Case c : {Case{-1, kFiles}, Case{5, 0}, Case{140, 0}, Case{200, 192}}) {
    const fs::path dir = file("case" + std::to_string(c.blocked + 1));
    fs::create_directories(dir);
    std::vector<std::string> texts;
    std::vector<FileText> files;
    std::set<std::string> names;
    for (int i = 0; i < kFiles; ++i) {
      const std::string name = "f" + std::to_string(i);
      names.insert(name);
      if (i == c.blocked) {
        fs::create_directories(dir / name);
      } else {
        test::write_file(dir / name, "old");
      }
      texts.push_back("new " + name);
    }
    for (int i = 0; i < kFiles; ++i) files.push_back({dir / ("f" + std::to_string(i)), texts[i]});
    int runs = 0;
    int changed_before = 0;
    int runs_after = 0;
    int new_after = 0;
    auto w = write_user_files(
        files,
        [&] {
          ++runs;
          // Adds 1 for each file that no longer holds its old text. The blocked index is left out
          // because it is a directory and has no text to read.
          for (int i = 0; i < kFiles; ++i) changed_before += i != c.blocked && test::read_file(files[i].path) != "old";
        },
        [&] {
          ++runs_after;
          // No index is left out here, because this callback is expected to run just when nothing
          // is blocked.
          for (int i = 0; i < kFiles; ++i) new_after += test::read_file(files[i].path) == texts[i];
        });
    EXPECT_EQ(runs, 1) << c.blocked;
    EXPECT_EQ(changed_before, 0) << c.blocked;
    // The work after the renames runs once every file is in place, and only then.
    EXPECT_EQ(runs_after, c.blocked < 0 ? 1 : 0) << c.blocked;
    EXPECT_EQ(new_after, c.blocked < 0 ? kFiles : 0) << c.blocked;
    if (c.blocked < 0) {
      EXPECT_TRUE(w);
    } else {
      ASSERT_FALSE(w);
      EXPECT_EQ(w.error().index, static_cast<std::size_t>(c.blocked));
    }
    for (int i = 0; i < kFiles; ++i) {
      if (i == c.blocked) continue;
      EXPECT_EQ(test::read_file(files[i].path), i < c.written ? texts[i] : "old") << c.blocked << " " << i;
    }
    EXPECT_THAT(strays(dir, names), ::testing::IsEmpty()) << c.blocked;
  }
}

TEST_F(FileWriteTest, ReadUserTextRefusesInvalidUtf8) {
  const fs::path f = file("bin.txt");
  // The byte 0xff occurs in no valid UTF-8 text.
  test::write_file(f, "a\xff");
  auto r = read_user_text(f);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "stream did not contain valid UTF-8");
}

}  // namespace
}  // namespace qor::write_pipeline
