// The metrics step on real files: line counts and languages, unreadable, vanished and large files,
// reuse of cached counts (no file read again) and their eviction.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "inspect/categories/metrics/scan.h"
#include "parser/file_parser.h"
#include "parser_test_support.h"
#include "support/worker_pool.h"
#include "quiet_fork.h"

namespace qor::inspect::scanners::metrics {
namespace {

namespace fs = std::filesystem;
using parser::test::mtime_of;
using parser::test::set_mtime;
using test::TempDir;

worker_pool::WorkerPool& pool() {
  static worker_pool::WorkerPool instance(4, "qor-test-metric");
  return instance;
}

FileMetrics measure(const fs::path& path) {
  auto out = collect_file_metrics(pool(), {path});
  return out.at(0);
}

TEST(MetricsStep, LinesAndLanguagesOnePerPathInInputOrder) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string content;
    std::string_view language;
    std::uint64_t loc;
  };
  const std::vector<Case> cases = {
      {"empty.py", "", "python", 1},
      {"two.ts", "a\nb", "typescript", 2},
      {"two_final.ts", "a\nb\n", "typescript", 3},
      {"crlf.rs", "a\r\nb\r\n", "rust", 3},
      {"view.tsx", "x\n", "tsx", 2},
      {"prog.cs", "x", "csharp", 1},
      {"Makefile", "all:\n\tcc\n", "unknown", 3},
      {"notes.TS", "x", "unknown", 1},
      {"nul.c", std::string("a\0b\n", 4), "c", 2},
  };
  std::vector<fs::path> paths;
  for (const Case& c : cases) {
    test::write_file(dir / c.name, c.content);
    paths.push_back(dir / c.name);
  }
  // A path given twice and one that does not exist keep their places.
  paths.push_back(dir / "two.ts");
  paths.push_back(dir / "gone.go");
  const std::vector<FileMetrics> got = collect_file_metrics(pool(), paths);
  ASSERT_EQ(got.size(), paths.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(got[i], (FileMetrics{paths[i], cases[i].language, cases[i].loc})) << cases[i].name;
  }
  EXPECT_EQ(got[cases.size()], (FileMetrics{dir / "two.ts", "typescript", 2}));
  EXPECT_EQ(got[cases.size() + 1], (FileMetrics{dir / "gone.go", "go", 0}));
  EXPECT_FALSE(cache_contains(dir / "gone.go"));
  // Paths are compared component by component.
  EXPECT_TRUE(cache_contains(dir.path().string() + "//two.ts"));
}

TEST(MetricsStep, AVanishedFileCountsNoLinesAndLeavesTheCache) {
  TempDir dir;
  test::write_file(dir / "a.py", "1\n2\n");
  EXPECT_EQ(measure(dir / "a.py").loc, 3u);
  ASSERT_TRUE(cache_contains(dir / "a.py"));
  fs::remove(dir / "a.py");
  EXPECT_EQ(measure(dir / "a.py"), (FileMetrics{dir / "a.py", "python", 0}));
  EXPECT_FALSE(cache_contains(dir / "a.py"));
}

TEST(MetricsStep, ASecondRunOverUnchangedFilesReadsNone) {
  TempDir dir;
  std::vector<fs::path> paths;
  for (int i = 0; i < 20; ++i) {
    paths.push_back(dir / ("f" + std::to_string(i) + ".go"));
    test::write_file(paths.back(), std::string(static_cast<std::size_t>(i), '\n'));
  }
  const auto first = collect_file_metrics(pool(), paths);
  const std::size_t reads = files_read();
  EXPECT_EQ(collect_file_metrics(pool(), paths), first);
  EXPECT_EQ(files_read(), reads);

  // Touched with the same bytes: the hash confirms the count, which is not taken again.
  set_mtime(paths[3], {mtime_of(paths[3]).sec + 7, 0});
  EXPECT_EQ(measure(paths[3]).loc, 4u);
  EXPECT_EQ(files_read(), reads);

  // Changed: counted again.
  test::write_file(paths[5], "\n");
  EXPECT_EQ(measure(paths[5]).loc, 2u);
  EXPECT_EQ(files_read(), reads + 1);
}

TEST(MetricsStep, AFileAboveFourMebibytesIsCountedAfreshOnceTouched) {
  TempDir dir;
  const fs::path big = dir / "big.json";
  std::string content(5u << 20, 'x');
  for (std::size_t i = 100; i < content.size(); i += 1000) content[i] = '\n';
  test::write_file(big, content);
  const std::uint64_t lines = static_cast<std::uint64_t>(std::count(content.begin(), content.end(), '\n')) + 1;

  const std::size_t reads = files_read();
  EXPECT_EQ(measure(big).loc, lines);
  EXPECT_EQ(measure(big).loc, lines);
  EXPECT_EQ(files_read(), reads + 1);
  set_mtime(big, {mtime_of(big).sec + 9, 0});
  EXPECT_EQ(measure(big).loc, lines);
  EXPECT_EQ(files_read(), reads + 2);
}

TEST(MetricsStep, TheLeastRecentlyUsedOfFourThousandNinetySevenFilesIsForgotten) {
  TempDir dir;
  std::vector<fs::path> paths;
  for (int i = 0; i < 4097; ++i) {
    paths.push_back(dir / ("f" + std::to_string(i) + ".rs"));
    test::write_file(paths.back(), "x\n");
  }
  // The first file alone, so that it is certainly the least recently used.
  measure(paths[0]);
  collect_file_metrics(pool(), std::vector<fs::path>(paths.begin() + 1, paths.end()));
  EXPECT_FALSE(cache_contains(paths[0]));
  std::size_t kept = 0;
  for (std::size_t i = 1; i < paths.size(); ++i) kept += cache_contains(paths[i]);
  EXPECT_EQ(kept, 4096u);

  // Using an entry makes it recent: the next file in makes another one leave.
  measure(paths[1]);
  test::write_file(dir / "late.rs", "x\n");
  measure(dir / "late.rs");
  EXPECT_TRUE(cache_contains(paths[1]));
  EXPECT_TRUE(cache_contains(dir / "late.rs"));
  kept = 0;
  for (std::size_t i = 2; i < paths.size(); ++i) kept += cache_contains(paths[i]);
  EXPECT_EQ(kept, 4094u);
}

// A file the process may not read: checked in a child that gives up root's right to read
// everything. Exits 0 when the child saw what it should.
TEST(MetricsStep, AnUnreadableFileCountsNoLinesAndStaysCached) {
  TempDir dir;
  const fs::path file = dir / "secret.py";
  test::write_file(file, "a\nb\n");
  ::chmod(file.c_str(), 0000);
  ::chmod(dir.path().c_str(), 0755);
  const pid_t pid = qor::test::fork_when_quiet();
  if (pid == 0) {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    worker_pool::WorkerPool child_pool(2, "qor-test-child");
    const auto first = collect_file_metrics(child_pool, {file});
    if (first.at(0) != FileMetrics{file, "python", 0}) ::_exit(4);
    // The 0 is kept while the file's size and time stay the same.
    if (!cache_contains(file)) ::_exit(5);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace qor::inspect::scanners::metrics
