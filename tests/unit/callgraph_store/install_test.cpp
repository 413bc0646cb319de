// Installing a new generation and sweeping what earlier builds left in the store directory.
#include "callgraph_store/install.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <thread>

#include "callgraph_store_test_support.h"
#include "storage/project_key.h"
#include "quiet_fork.h"

namespace qor::callgraph_store {
namespace {

namespace fs = std::filesystem;
using qor::test::TempDir;
using namespace std::chrono_literals;

// Directory iteration has no fixed order, so the names go into a set. Comparing whole sets catches
// files that should have gone as well as files that are missing.
std::set<std::string> names(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// Matches on the name alone, so a temporary pointer file would match as well as a build file. An
// empty result lets the caller poll until something appears.
std::optional<fs::path> build_file_in(const fs::path& dir) {
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().find(".tmp.") != std::string::npos) return e.path();
  }
  return std::nullopt;
}

// The file index is part of each function name, so no two files define the same function.
std::vector<fs::path> write_many_c_files(const fs::path& root, int count) {
  std::vector<fs::path> files;
  for (int i = 0; i < count; ++i) {
    std::string text;
    for (int f = 0; f < 20; ++f) {
      // Each function calls the next one and the last wraps round to the first: in file 3, f3_0
      // calls f3_1 and f3_19 calls f3_0, since (19 + 1) % 20 is 0. Every call thus has its target
      // in the same file.
      text += "int f" + std::to_string(i) + "_" + std::to_string(f) + "(int x) { return f" + std::to_string(i) + "_" +
              std::to_string((f + 1) % 20) + "(x + 1); }\n";
    }
    files.push_back(root / ("m" + std::to_string(i) + ".c"));
    qor::test::write_file(files.back(), text);
  }
  return files;
}

// The child side of the SIGKILL test: a whole build in a process of its own, which the parent
// kills once the build file appears. Runs only when the parent starts it.
TEST(FreshBuildAndInstallChild, DISABLED_BuildsUntilKilled) {
  const char* dir = std::getenv("QOR_TEST_KILLED_BUILD_DIR");
  const char* root = std::getenv("QOR_TEST_KILLED_BUILD_ROOT");
  // getenv gives null for an unset variable, and neither pointer may be turned into a path before
  // this check.
  ASSERT_TRUE(dir && root);
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(root)) files.push_back(e.path());
  (void)fresh_build_and_install(dir, root, test::kKey, files);
}

TEST(FreshBuildAndInstall, ABuildKilledMidwayLeavesThePreviousGenerationCurrent) {
  TempDir root;
  TempDir dir;
  const std::string k(test::kKey);
  // 150 files of 20 functions make 3000 definitions. The child's build has to last longer than the
  // polling step below, or it could finish before the kill.
  const std::vector<fs::path> files = write_many_c_files(root.path(), 150);
  // This build must be complete before the child starts: its generation is the one that has to
  // survive, and a temporary file still present would be taken for the child's.
  auto previous = fresh_build_and_install(dir.path(), root.path(), k, files);
  ASSERT_TRUE(previous) << previous.error().message();

  // A fresh image of this test binary: a forked copy would inherit other tests' threads and locks.
  const pid_t pid = qor::test::fork_when_quiet();
  // Exec keeps the environment, which is how the directories reach the child. Inherited shard
  // settings could assign the single filtered test to another shard, so that nothing would run.
  // The _exit is reached only when exec fails, and it skips the exit handlers copied from the
  // parent.
  if (pid == 0) {
    ::unsetenv("GTEST_TOTAL_SHARDS");
    ::unsetenv("GTEST_SHARD_INDEX");
    ::setenv("QOR_TEST_KILLED_BUILD_DIR", dir.path().c_str(), 1);
    ::setenv("QOR_TEST_KILLED_BUILD_ROOT", root.path().c_str(), 1);
    ::execl("/proc/self/exe", "qor_unit_tests", "--gtest_also_run_disabled_tests",
            "--gtest_filter=FreshBuildAndInstallChild.DISABLED_BuildsUntilKilled", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::optional<fs::path> build_file;
  // Gives up after 60000 tries with a sleep of one millisecond each, so at least a minute, rather
  // than hanging when the child never gets as far as a build file.
  for (int i = 0; i < 60000 && !build_file; ++i) {
    build_file = build_file_in(dir.path());
    if (!build_file) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ::kill(pid, SIGKILL);
  // SIGKILL cannot be caught, so the child gets no chance to tidy up. Waiting before the
  // assertions reaps it even when one of them returns early, and leaves the build file without a
  // writer.
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(build_file) << "the child never started its build";
  // A child that exited by itself may have installed its own generation, and the checks below
  // would then say nothing about an interrupted build.
  ASSERT_TRUE(WIFSIGNALED(status)) << "the build ended before it was killed";

  EXPECT_EQ(read_current_pointer(dir.path(), k), previous->generation);
  auto current = resolve_current_store(dir.path(), k);
  ASSERT_TRUE(current);
  EXPECT_EQ(current->path, dir / previous->generation);

  // The same instant sets the file's age and is passed to the sweep, so the ages are exact however
  // slowly the test runs: 59 seconds stays, 60 goes.
  const auto now = fs::file_time_type::clock::now();
  fs::last_write_time(*build_file, now - 59s);
  remove_leftovers(dir.path(), k, previous->generation, now);
  EXPECT_TRUE(fs::exists(*build_file)) << "a young build file may belong to a build still running";
  fs::last_write_time(*build_file, now - 60s);
  remove_leftovers(dir.path(), k, previous->generation, now);
  EXPECT_FALSE(fs::exists(*build_file));
  EXPECT_TRUE(fs::exists(dir / previous->generation));
}

TEST(RemoveLeftovers, AgesKindsAndOtherProjects) {
  TempDir dir;
  const std::string k(test::kKey);
  const auto now = fs::file_time_type::clock::now();
  struct File {
    std::string name;
    std::chrono::seconds age;
    bool stays;
  };
  // For build files the rows pin the age limit between 59 and 60 seconds. For superseded
  // generations they show only that 59 seconds stays and 900 goes.
  const File files[] = {
      {k + ".g5.1.sqlite", 0s, true},                 // the new generation
      {k + ".g4.1.sqlite", 10s, true},                // the newest previous
      {k + ".g4.1.sqlite-wal", 600s, true},           // side files follow only their database
      {k + ".g3.1.sqlite", 300s + 600s, false},       // older previous, old
      {k + ".g3.1.sqlite-shm", 900s, false},
      {k + ".g2.1.sqlite", 30s + 900s, false},
      {k + ".g1.1.sqlite", 59s, true},                // young: stays, though not the newest
      {k + ".g9.1.sqlite.tmp.7.8", 59s, true},        // a build file still young
      {k + ".g8.1.sqlite.tmp.7.9", 60s, false},
      {k + ".current.tmp.7.1", 61s, false},
      {k + ".sqlite.tmp.7.1", 3600s, false},
      {k + ".sqlite", 0s, false},                     // the single-file store, any age
      {k + ".sqlite-journal", 0s, false},
      {k + ".current", 3600s, true},
      {k + ".build.lock", 3600s, true},
      {"fedcba9876543210.g1.1.sqlite", 3600s, true},  // another project
      {"fedcba9876543210.g0.1.sqlite.tmp.1.1", 3600s, true},
  };
  for (const auto& f : files) {
    qor::test::write_file(dir / f.name, "x");
    // The time is set after the write, which would otherwise reset it to the present.
    fs::last_write_time(dir / f.name, now - f.age);
  }
  // The pointer file holds just "x" here, so the new generation is known from the argument and not
  // from the pointer's text.
  remove_leftovers(dir.path(), k, k + ".g5.1.sqlite", now);
  std::set<std::string> want;
  for (const auto& f : files) {
    if (f.stays) want.insert(f.name);
  }
  EXPECT_EQ(names(dir.path()), want);
}

// g3 is the new generation, so g2 is the newest previous one and stays at 3600 seconds, far beyond
// the age at which other files go. Only g1 is removed.
TEST(RemoveLeftovers, TheNewestPreviousGenerationStaysWhateverItsAge) {
  TempDir dir;
  const std::string k(test::kKey);
  const auto now = fs::file_time_type::clock::now();
  for (auto [name, age] : {std::pair{".g1.1.sqlite", 7200s}, {".g2.1.sqlite", 3600s}, {".g3.1.sqlite", 0s}}) {
    qor::test::write_file(dir / (k + name), "x");
    fs::last_write_time(dir / (k + name), now - age);
  }
  remove_leftovers(dir.path(), k, k + ".g3.1.sqlite", now);
  EXPECT_EQ(names(dir.path()), (std::set<std::string>{k + ".g2.1.sqlite", k + ".g3.1.sqlite"}));
}

TEST(SealAndInstall, TheGenerationIsOneFileAndThePointerNamesIt) {
  TempDir dir;
  const std::string k(test::kKey);
  const std::string generation = generation_name(k, 42, 7);
  const fs::path build = dir / build_file_name(generation, 7, 43);
  // The store is opened under its build name; the final generation name must not exist until
  // sealing is done.
  auto store = open(dir.path(), k, build, std::nullopt, true);  // WAL, as if someone left it so
  ASSERT_TRUE(store) << store.error().message();
  {
    // The guard lives in its own block so that the lock is released before the store is moved away
    // below.
    auto guard = (*store)->lock();
    ASSERT_TRUE(write_ready_flag(guard.conn()));
  }
  // Ownership of the store passes to the call, so everything after this looks at the files on
  // disk.
  auto installed = seal_and_install(std::move(*store), dir.path(), k, generation);
  ASSERT_TRUE(installed) << installed.error().message();
  // The exact set shows that the build name is gone and that no -wal or -shm file remains beside
  // the database.
  EXPECT_EQ(names(dir.path()), (std::set<std::string>{generation, k + ".current"}));
  EXPECT_EQ(qor::test::read_file(dir / (k + ".current")), generation + "\n");
  EXPECT_TRUE(store_file_is_ready(dir / generation));
  EXPECT_EQ(resolve_current_store(dir.path(), k), (CurrentStore{dir / generation, generation}));
}

// The old single-file store and its side files go, while a store whose name starts with another
// project's key stays.
TEST(FreshBuildAndInstall, ReplacesTheSingleFileStoreAndPointsAtTheNewGeneration) {
  TempDir root;
  TempDir dir;
  const std::string k(test::kKey);
  qor::test::write_file(root / "a.c", "int g(void) { return 0; }\nint f(void) { return g(); }\n");
  test::make_ready_file(root.path(), dir / (k + ".sqlite"));
  qor::test::write_file(dir / (k + ".sqlite-wal"), "");
  qor::test::write_file(dir / (k + ".sqlite-shm"), "");
  qor::test::write_file(dir / "fedcba9876543210.sqlite", "x");  // another project's

  auto fresh = fresh_build_and_install(dir.path(), root.path(), k, {root / "a.c"});
  ASSERT_TRUE(fresh) << fresh.error().message();
  EXPECT_EQ(fresh->stats.files, 1u);
  EXPECT_EQ(names(dir.path()), (std::set<std::string>{fresh->generation, k + ".current", "fedcba9876543210.sqlite"}));
  // The pointer file ends in a newline, which read_current_pointer leaves out of the name it
  // returns.
  EXPECT_EQ(qor::test::read_file(dir / (k + ".current")), fresh->generation + "\n");
  EXPECT_TRUE(store_file_is_ready(dir / fresh->generation));
}

TEST(BuildOrOpen, OpensTheCurrentStoreUnlessForced) {
  TempDir root;
  TempDir dir;
  qor::test::write_file(root / "a.c", "int f(void) { return 0; }\n");
  auto first = build_or_open(dir.path(), root.path(), {}, /*force=*/false);
  ASSERT_TRUE(first) << first.error().message();
  // Without this check, two stores lacking an identity would compare equal below and pass for the
  // same generation.
  ASSERT_TRUE((*first)->identity());
  auto again = build_or_open(dir.path(), root.path(), {}, false);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ((*again)->identity(), (*first)->identity());
  auto forced = build_or_open(dir.path(), root.path(), {}, true);
  ASSERT_TRUE(forced) << forced.error().message();
  // The source has not changed, so a different identity can only come from a new build.
  EXPECT_NE((*forced)->identity(), (*first)->identity());
  EXPECT_EQ(read_current_pointer(dir.path(), (*forced)->key()), (*forced)->identity());
}

TEST(BuildOrOpen, ALockHeldElsewhereIsTheBuildLockError) {
  TempDir root;
  TempDir dir;
  // The lock's name is derived from the project key, so the key must be the one the build computes
  // for this root, or the holder would block nothing.
  const std::string key = storage::project_cache_key(root.path());
  qor::test::LockHolder other(dir / build_lock_name(key), 5000);
  // Waiting for this line makes sure the lock is taken before the build asks for it; otherwise the
  // two would race.
  ASSERT_EQ(other.next_line(), "acquired");
  auto built = build_or_open(dir.path(), root.path(), {}, false, std::chrono::milliseconds(200));
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().message(), "callgraph build lock error: timed out acquiring filesystem lock");
  // The timed-out attempt must not have installed anything, so there is still no pointer.
  EXPECT_FALSE(read_current_pointer(dir.path(), key));
}

}  // namespace
}  // namespace qor::callgraph_store
