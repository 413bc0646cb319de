/*
 * Checks move_or_copy between two file systems, where a plain rename fails and the contents have
 * to be copied. The fixture supplies a directory on each side and skips its tests where /dev/shm
 * is no separate device. One test looks at what arrives, the other at what is left on both sides
 * when the copy breaks off part-way.
 */
#include "write_pipeline/file_move.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <optional>

#include "bridge_test_support.h"
#include "quiet_fork.h"

namespace qor::write_pipeline {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// A directory on another file system than the temporary directory, so a rename between them fails.
class OtherFileSystem : public ::testing::Test {
 protected:
  void SetUp() override {
    struct stat a, b;
    char tmpl[] = "/dev/shm/qor-test-XXXXXX";
    // mkdtemp comes last in the condition, so no directory is made when an earlier check already
    // calls for a skip.
    if (::stat(here.path().c_str(), &a) != 0 || ::stat("/dev/shm", &b) != 0 || a.st_dev == b.st_dev ||
        !::mkdtemp(tmpl)) {
      GTEST_SKIP() << "no second file system at /dev/shm";
    }
    there = fs::path(tmpl);
  }
  void TearDown() override {
    // TearDown runs after a skip too, when `there` was never set.
    if (there) fs::remove_all(*there);
  }
  TempDir here;
  std::optional<fs::path> there;
};

TEST_F(OtherFileSystem, CopiesFilesWithTheirModeAndLinksAsLinks) {
  std::ofstream(here / "f.txt") << "bytes\n";
  fs::permissions(here / "f.txt", fs::perms(0750));
  fs::create_symlink("../somewhere/else", here / "link");

  EXPECT_EQ(move_or_copy(here / "f.txt", *there / "f.txt").kind, MoveOutcome::Kind::Moved);
  EXPECT_FALSE(fs::exists(here / "f.txt"));
  std::ifstream in(*there / "f.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "bytes\n");
  EXPECT_EQ(fs::status(*there / "f.txt").permissions(), fs::perms(0750));

  EXPECT_EQ(move_or_copy(here / "link", *there / "link").kind, MoveOutcome::Kind::Moved);
  // The link dangles, so exists would be false even if it were still there; is_symlink looks at
  // the link itself.
  EXPECT_FALSE(fs::is_symlink(here / "link"));
  ASSERT_TRUE(fs::is_symlink(*there / "link"));
  EXPECT_EQ(fs::read_symlink(*there / "link"), "../somewhere/else");
}

TEST_F(OtherFileSystem, FailedCopyLeavesNoPartialDestination) {
  std::ofstream(here / "big.bin") << std::string(256 * 1024, 'x');
  // A file-size limit makes the copy fail after its first writes; in a child, so the test's own
  // files are not limited.
  const pid_t pid = qor::test::fork_when_quiet();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // The source has 256 KiB against a limit of 64 KiB; with SIGXFSZ ignored, the write past the
    // limit returns an error instead of killing the child.
    struct rlimit limit {64 * 1024, 64 * 1024};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    const MoveOutcome out = move_or_copy(here / "big.bin", *there / "big.bin");
    ::_exit(out.kind == MoveOutcome::Kind::Failed && out.error.find("os error 18") != std::string::npos ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the outcome names the rename's error (EXDEV)";
  EXPECT_FALSE(fs::exists(*there / "big.bin"));
  EXPECT_EQ(fs::file_size(here / "big.bin"), 256u * 1024);
}

}  // namespace
}  // namespace qor::write_pipeline
