#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "storage_test_support.h"
#include "write_pipeline/file_write.h"

namespace qor::write_pipeline {
namespace {

namespace fs = std::filesystem;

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
  test::write_file(f, "old text that is longer\n");
  ::chmod(f.c_str(), 0751);
  ASSERT_TRUE(write_user_file(f, "new\n"));
  EXPECT_EQ(test::read_file(f), "new\n");
  EXPECT_EQ(stat_of(f).st_mode & 07777, 0751u);
  // No temporary sibling is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);
}

TEST_F(FileWriteTest, NewFileGetsUmaskedDefaultMode) {
  const mode_t old = ::umask(022);
  const fs::path f = file("new.txt");
  auto w = write_user_file(f, "x");
  ::umask(old);
  ASSERT_TRUE(w);
  EXPECT_EQ(test::read_file(f), "x");
  EXPECT_EQ(stat_of(f).st_mode & 07777, 0644u);
}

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

TEST_F(FileWriteTest, SymbolicLinkIsFollowedAndStaysALink) {
  const fs::path target = file("real.txt");
  const fs::path link = file("link.txt");
  test::write_file(target, "old");
  fs::create_symlink(target, link);
  ASSERT_TRUE(write_user_file(link, "new"));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link)));
  EXPECT_EQ(test::read_file(target), "new");
}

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
  auto w = write_user_file(f, "new");
  ::chmod(dir.c_str(), 0755);
  ASSERT_TRUE(w);
  EXPECT_EQ(test::read_file(f), "new");
  EXPECT_EQ(stat_of(f).st_ino, ino);
}

TEST_F(FileWriteTest, ReadUserTextRefusesInvalidUtf8) {
  const fs::path f = file("bin.txt");
  test::write_file(f, "a\xff");
  auto r = read_user_text(f);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "stream did not contain valid UTF-8");
}

}  // namespace
}  // namespace qor::write_pipeline
