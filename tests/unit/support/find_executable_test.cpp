// The shell-like program search shared by the language-server client, the tool lookup and the
// shell tasks: names with a directory part, PATH entries that are empty, relative or start with
// "~", and the candidates that are passed over.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "bridge_test_support.h"
#include "format/format_test_support.h"
#include "support/process.h"

namespace qor::process {
namespace {

using qor::test::ScopedEnv;
using qor::test::TempDir;
using qor::test::write_script;
namespace fs = std::filesystem;

// Runs the test body with the current directory set to `dir`.
class InDirectory {
 public:
  // The old directory is saved in the initializer list, before the body changes it. The current
  // directory belongs to the whole process, so the destructor must put it back for the tests that
  // follow.
  explicit InDirectory(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~InDirectory() { fs::current_path(old_); }

 private:
  fs::path old_;
};

TEST(FindExecutableOnPath, NamesWithADirectoryPartSkipPath) {
  TempDir dir;
  write_script(dir / "work/x", "");
  write_script(dir / "tools/fmt", "");
  // Declared after the TempDir and so destroyed before it: the process has left the directory by
  // the time the TempDir goes.
  InDirectory in(dir / "work");
  ScopedEnv path("PATH", std::nullopt);
  EXPECT_EQ(find_executable_on_path("x"), std::nullopt) << "bare name without PATH";
  // Path comparison is by element, so the expected values pin the form too: a leading "./" is
  // dropped, but ".." stays unresolved.
  EXPECT_EQ(find_executable_on_path("./x"), dir / "work/x");
  EXPECT_EQ(find_executable_on_path(".//x"), dir / "work/x");
  EXPECT_EQ(find_executable_on_path("../tools/fmt"), dir / "work/../tools/fmt");
  EXPECT_EQ(find_executable_on_path((dir / "tools/fmt").string()), dir / "tools/fmt");
  EXPECT_EQ(find_executable_on_path("/bin/sh"), fs::path("/bin/sh"));
}

TEST(FindExecutableOnPath, PathEntries) {
  TempDir dir;
  InDirectory in(dir.path());
  write_script(dir / "home/bin/homed", "");
  write_script(dir / "~/bin/tilde", "");  // a literal "~" directory under the current one
  write_script(dir / "here", "");
  write_script(dir / "a/skipme", "", 0644);
  write_script(dir / "b/skipme", "");
  fs::create_directories(dir / "a/isdir");
  write_script(dir / "b/isdir", "");
  fs::create_symlink(dir / "b/skipme", dir / "a/linked");

  {
    ScopedEnv home("HOME", (dir / "home").string());
    ScopedEnv path("PATH", "~/bin:" + (dir / "a").string() + ":" + (dir / "b").string());
    EXPECT_EQ(find_executable_on_path("homed"), dir / "home/bin/homed");
    EXPECT_EQ(find_executable_on_path("skipme"), dir / "b/skipme") << "not executable in a, executable in b";
    EXPECT_EQ(find_executable_on_path("isdir"), dir / "b/isdir") << "a directory carrying the name";
    EXPECT_EQ(find_executable_on_path("linked"), dir / "a/linked") << "a link comes back as the link";
    EXPECT_EQ(find_executable_on_path("here"), std::nullopt);
  }
  // With HOME empty or absent, "~/bin" is not expanded and finds the literal "~" directory made
  // above.
  for (std::optional<std::string> unusable : {std::optional<std::string>(""), std::optional<std::string>()}) {
    ScopedEnv home("HOME", unusable);
    ScopedEnv path("PATH", "~/bin");
    EXPECT_EQ(find_executable_on_path("tilde"), fs::path("~/bin/tilde")) << "without HOME, ~ is a relative directory";
  }
  {
    ScopedEnv path("PATH", (dir / "a").string() + "::" + (dir / "b").string());
    // The hit comes back as the relative "here", whereas "./x" in the test above comes back joined
    // to the current directory.
    EXPECT_EQ(find_executable_on_path("here"), fs::path("here")) << "an empty entry is the current directory";
  }
}

TEST(IsExecutable, RegularFilesWithExecutePermissionOnly) {
  TempDir dir;
  write_script(dir / "yes", "");
  write_script(dir / "no", "", 0644);
  EXPECT_TRUE(is_executable(dir / "yes"));
  EXPECT_FALSE(is_executable(dir / "no"));
  // A directory usually has execute bits as well, so permission bits alone would not be enough to
  // turn it down.
  EXPECT_FALSE(is_executable(dir.path()));
  EXPECT_FALSE(is_executable(dir / "missing"));
  // The length 9 keeps the zero byte: 7 characters of "/bin/sh", the zero and the "x". Cut at the
  // zero, the path would name the real shell and wrongly pass.
  EXPECT_FALSE(is_executable(fs::path(std::string("/bin/sh\0x", 9))));
}

}  // namespace
}  // namespace qor::process
