/*
 * Covers how a callgraph store is named, found and opened on disk. A pointer file holds the name
 * of the current generation; resolve_current_store follows it, falls back to the single file when
 * there is no usable pointer, and accepts only a store that is ready. The Resolution fixture
 * arranges these files in a temporary directory and counts the pauses between pointer reads in
 * place of sleeping. The remaining tests look at what open leaves behind: journal mode, metadata,
 * error messages, permissions and side files.
 */
#include "callgraph_store/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "callgraph_store_test_support.h"
#include "storage/layout.h"
#include "storage/project_key.h"

namespace qor::callgraph_store {
namespace {

namespace fs = std::filesystem;
using qor::test::sqlite_cli;
using qor::test::TempDir;
using qor::test::write_file;
using test::kKey;

// Gives 0 for a path that cannot be examined, so a missing file fails a comparison with 0600 or
// 0700 and needs no check of its own. The mask also keeps the setuid, setgid and sticky bits, so a
// stray one is noticed.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST(CallgraphStoreNames, FollowTheLayoutOfTheStoreDirectory) {
  EXPECT_EQ(pointer_file_name(kKey), "0123456789abcdef.current");
  EXPECT_EQ(single_file_name(kKey), "0123456789abcdef.sqlite");
  EXPECT_EQ(build_lock_name(kKey), "0123456789abcdef.build.lock");
  // The two numbers end up as g<first>.<second> between the key and the extension, as the expected
  // text shows.
  const std::string gen = generation_name(kKey, 1700000000123456789, 4242);
  EXPECT_EQ(gen, "0123456789abcdef.g1700000000123456789.4242.sqlite");
  // A temporary name is the full final name with .tmp and the two numbers appended, so it starts
  // with the name of the file it belongs to.
  EXPECT_EQ(build_file_name(gen, 4242, 17), "0123456789abcdef.g1700000000123456789.4242.sqlite.tmp.4242.17");
  EXPECT_EQ(pointer_temp_name(kKey, 4242, 18), "0123456789abcdef.current.tmp.4242.18");
}

TEST(CallgraphStorePointer, ReadsTheTrimmedNameOrNothing) {
  TempDir dir;
  const auto pointer = dir / pointer_file_name(kKey);
  EXPECT_EQ(read_current_pointer(dir.path(), kKey), std::nullopt);  // missing
  // Whitespace is stripped at both ends and a blank text counts as no pointer. The byte 0xff
  // cannot occur in UTF-8, and a name containing it is dropped whole rather than repaired.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"gen.sqlite\n", "gen.sqlite"},
      {"  gen.sqlite\n  \t", "gen.sqlite"},
      {"", std::nullopt},
      {" \n\t ", std::nullopt},
      {"gen\xff.sqlite\n", std::nullopt},
  };
  for (const auto& [text, name] : cases) {
    write_file(pointer, text);
    EXPECT_EQ(read_current_pointer(dir.path(), kKey), name) << text;
  }
}

TEST(CallgraphStorePointer, InstallWritesTheNameAndALineFeedPrivately) {
  TempDir dir;
  ::mode_t old = ::umask(022);
  // Under umask 022 a file created with ordinary permissions would be readable by others, so the
  // 0600 seen below has to come from install_pointer itself. The umask belongs to the whole
  // process and is put back before an ASSERT can leave the test.
  auto done = install_pointer(dir.path(), kKey, "0123456789abcdef.g1.2.sqlite");
  ::umask(old);
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(qor::test::read_file(dir / "0123456789abcdef.current"), "0123456789abcdef.g1.2.sqlite\n");
  EXPECT_EQ(mode_of(dir / "0123456789abcdef.current"), 0600u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);  // no temporary left
}

// What resolve_current_store gives for each arrangement of pointer, generations and single file.
class Resolution : public ::testing::Test {
 protected:
  // Without an argument the pause checks the requested duration and counts itself but does not
  // sleep, which keeps the retry tests fast. A test that passes its own pause replaces this one
  // and must do its own counting.
  std::optional<CurrentStore> resolve(const Pause& pause = nullptr) {
    return resolve_current_store(dir.path(), kKey, pause ? pause : [this](std::chrono::milliseconds d) {
      EXPECT_EQ(d, kPointerRetryPause);
      ++pauses;
    });
  }
  void point_at(const std::string& text) { write_file(dir / pointer_file_name(kKey), text); }
  // Makes a ready store file under the given name without touching the pointer, so a test decides
  // separately what the pointer says.
  fs::path ready_generation(const std::string& name) {
    test::make_ready_file(dir.path(), dir / name);
    return dir / name;
  }
  fs::path ready_single() { return ready_generation(single_file_name(kKey)); }

  TempDir dir;
  int pauses = 0;
  const std::string gen = generation_name(kKey, 5, 6);
};

TEST_F(Resolution, NothingWithoutPointerOrSingleFile) {
  EXPECT_EQ(resolve(), std::nullopt);
  EXPECT_EQ(pauses, 0);
}

TEST_F(Resolution, ReadyGenerationComesWithItsNameAsIdentity) {
  const auto path = ready_generation(gen);
  ready_single();  // never consulted while a pointer names an existing file
  // The extra whitespace after the name must not reach the identity, which is compared with the
  // bare generation name.
  point_at(gen + "\n  ");
  EXPECT_EQ(resolve(), (CurrentStore{path, gen}));
}

TEST_F(Resolution, ReadySingleFileComesWithoutIdentity) {
  const auto path = ready_single();
  EXPECT_EQ(resolve(), (CurrentStore{path, std::nullopt}));
  point_at(" \n");  // a blank pointer counts as none
  EXPECT_EQ(resolve(), (CurrentStore{path, std::nullopt}));
}

TEST_F(Resolution, NotReadySingleFileIsNothing) {
  // Opening creates the database but does not set the ready flag, so the file exists and still
  // does not count as a store to use.
  auto created = open(dir.path(), kKey, dir / single_file_name(kKey), std::nullopt, false);
  ASSERT_TRUE(created);
  EXPECT_EQ(resolve(), std::nullopt);
}

TEST_F(Resolution, PointerAtAnExistingGenerationThatIsNotReadyIsNothing) {
  auto created = open(dir.path(), kKey, dir / gen, std::nullopt, false);
  ASSERT_TRUE(created);
  // A ready single file is present to show that it is not a fallback here: a pointer to an
  // existing generation settles the matter even when that generation is not ready, and no retry
  // follows.
  ready_single();
  point_at(gen + "\n");
  EXPECT_EQ(resolve(), std::nullopt);
  EXPECT_EQ(pauses, 0);
}

TEST_F(Resolution, PointerAtAMissingFileGivesNothingAfterFiveReads) {
  ready_single();
  point_at(gen + "\n");
  EXPECT_EQ(resolve(), std::nullopt);
  // A missing target is retried, with kPointerReads pauses in all, and after that the answer is
  // nothing although a ready single file lies beside it.
  EXPECT_EQ(pauses, kPointerReads);
}

TEST_F(Resolution, GenerationThatAppearsBetweenReadsIsTaken) {
  const auto path = dir / gen;
  point_at(gen + "\n");
  // The generation is created during the third pause, so the first three reads miss it and the
  // following one finds it; that is why the count stops at 3.
  EXPECT_EQ(resolve([&](std::chrono::milliseconds) {
              if (++pauses == 3) test::make_ready_file(dir.path(), path);
            }),
            (CurrentStore{path, gen}));
  EXPECT_EQ(pauses, 3);
}

TEST_F(Resolution, PointerGoneBetweenTwoReadsFallsBackToTheSingleFile) {
  const auto single = ready_single();
  point_at(gen + "\n");
  // The pointer is deleted during the first pause. The next read then finds no pointer at all,
  // which is the case where the single file applies, so there is no second pause.
  EXPECT_EQ(resolve([&](std::chrono::milliseconds) {
              ++pauses;
              fs::remove(dir / pointer_file_name(kKey));
            }),
            (CurrentStore{single, std::nullopt}));
  EXPECT_EQ(pauses, 1);
}

TEST_F(Resolution, ColdBuildIsNeededExactlyWhenNothingResolves) {
  TempDir project;
  const std::string key = storage::project_cache_key(project.path());
  auto needed = needs_cold_build(dir.path(), project.path());
  ASSERT_TRUE(needed);
  EXPECT_TRUE(*needed);
  auto created = open_for_project(dir.path(), project.path());  // creates the single file, not ready
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ((*created)->path(), dir / single_file_name(key));
  EXPECT_EQ((*created)->identity(), std::nullopt);
  EXPECT_EQ(sqlite_cli(dir / single_file_name(key), "SELECT k FROM meta ORDER BY k;"), "fingerprint\nschema_version\n");
  // The file now exists but its meta table lacks the ready entry, so a cold build is still needed;
  // writing the flag below is what changes the answer.
  EXPECT_TRUE(*needs_cold_build(dir.path(), project.path()));
  {
    auto guard = (*created)->lock();
    ASSERT_TRUE(write_ready_flag(guard.conn()));
  }
  EXPECT_FALSE(*needs_cold_build(dir.path(), project.path()));
}

TEST_F(Resolution, OpenForProjectOpensTheCurrentGenerationLive) {
  TempDir project;
  const std::string key = storage::project_cache_key(project.path());
  const std::string name = generation_name(key, 1, 2);
  // The generation is made for the project's own path and its name carries that project's key, so
  // open_for_project can find it from the project path alone.
  test::make_ready_file(project.path(), dir / name);
  ASSERT_TRUE(install_pointer(dir.path(), key, name));
  auto store = open_for_project(dir.path(), project.path());
  ASSERT_TRUE(store) << store.error().message();
  EXPECT_EQ((*store)->path(), dir / name);
  EXPECT_EQ((*store)->identity(), name);
  EXPECT_EQ((*store)->key(), key);
  EXPECT_EQ((*store)->root(), project.path().string());
  // WAL mode is recorded in the database file, so a separate connection can see that the store was
  // opened live.
  EXPECT_EQ(sqlite_cli(dir / name, "PRAGMA journal_mode;"), "wal\n");
  EXPECT_FALSE(fs::exists(dir / single_file_name(key)));
}

TEST(CallgraphStoreOpen, JournalModeIsWalWhenLiveAndDeleteOtherwise) {
  for (const bool live : {true, false}) {
    TempDir dir;
    const auto db = dir / "s.sqlite";
    auto store = open(dir.path(), kKey, db, std::nullopt, live);
    ASSERT_TRUE(store) << store.error().message();
    EXPECT_EQ(sqlite_cli(db, "PRAGMA journal_mode;"), live ? "wal\n" : "delete\n");
    // A live store commits without flushing and checkpoints off the committing thread.
    auto guard = (*store)->lock();
    // The synchronous setting belongs to a connection and is not kept in the file, so it has to be
    // asked through the store's own connection; sqlite_cli would report its own.
    auto sync = guard->prepare("PRAGMA synchronous");
    ASSERT_TRUE(sync);
    // An error and a missing row both turn into false here, so either one stops the test before
    // the column is read.
    ASSERT_TRUE(sync->step().value_or(false));
    EXPECT_EQ(sync->int64(0).value_or(std::nullopt), live ? 1 : 2);  // NORMAL, else SQLite's FULL
    EXPECT_EQ((*store)->checkpointer() != nullptr, live);
  }
}

TEST(CallgraphStoreOpen, ReopeningLeavesReadyAndRowsAlone) {
  TempDir dir;
  const auto db = dir / "s.sqlite";
  test::make_ready_file(dir.path(), db);
  // A foreign fingerprint makes the store not ready while its ready flag stays in place. Reopening
  // writes the current fingerprint, after which the old flag counts again; the type_ref_names row
  // shows that the data was not rebuilt.
  sqlite_cli(db, "UPDATE meta SET v = 'old' WHERE k = 'fingerprint'; INSERT INTO type_ref_names VALUES('T');");
  EXPECT_FALSE(store_file_is_ready(db));
  auto store = open(dir.path(), kKey, db, "gen", true);  // rewrites version and fingerprint only
  ASSERT_TRUE(store);
  EXPECT_EQ((*store)->identity(), "gen");
  EXPECT_TRUE(store_file_is_ready(db));
  EXPECT_EQ(sqlite_cli(db, "SELECT name FROM type_ref_names;"), "T\n");
}

TEST(CallgraphStoreOpen, FailuresAreIoOrSqlite) {
  TempDir dir;
  write_file(dir / "file", "x");
  // A regular file stands where a directory is needed, so the failure comes from the file system
  // before SQLite is involved.
  auto under_file = open(dir.path(), kKey, dir / "file" / "s.sqlite", std::nullopt, true);
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error().message(), "I/O error: Not a directory");
  // The content does not begin with SQLite's header, so SQLite itself refuses the file, and its
  // message is passed on behind the prefix.
  write_file(dir / "junk.sqlite", std::string(4096, 'j'));
  auto junk = open(dir.path(), kKey, dir / "junk.sqlite", std::nullopt, true);
  ASSERT_FALSE(junk);
  EXPECT_EQ(junk.error().message(), "sqlite error: file is not a database");
}

// The store holds the user's names and code: nothing it creates is readable by others, whatever
// the umask lets through.
TEST(CallgraphStoreOpen, DirectoriesArePrivateAndEveryFileIsOwnerOnly) {
  TempDir dir;
  // None of the directories on this path exist yet, so open has to create them and their modes are
  // its doing.
  const fs::path store = storage::callgraph_store_dir(dir / "storage", config::Harness::OpenCode);
  ::mode_t old = ::umask(022);
  {
    auto live = open(dir.path(), kKey, store / "live.sqlite", std::nullopt, true);
    ASSERT_TRUE(live) << live.error().message();
    auto guard = (*live)->lock();
    // The write makes sure the WAL and its shared memory file are in use. They are examined while
    // the store is open, as SQLite normally deletes both when the last connection closes.
    ASSERT_TRUE(guard->execute("INSERT INTO type_ref_names VALUES('T')"));
    EXPECT_EQ(mode_of(store / "live.sqlite-wal"), 0600u);
    EXPECT_EQ(mode_of(store / "live.sqlite-shm"), 0600u);
  }
  {
    auto building = open(dir.path(), kKey, store / "build.sqlite", std::nullopt, false);
    ASSERT_TRUE(building);
    auto guard = (*building)->lock();
    auto tx = db::Transaction::begin(guard.conn());
    ASSERT_TRUE(tx);
    ASSERT_TRUE(guard->execute("INSERT INTO type_ref_names VALUES('T')"));
    // In delete mode the rollback journal exists only while a writing transaction is open, so its
    // mode must be read before the commit.
    EXPECT_EQ(mode_of(store / "build.sqlite-journal"), 0600u);
    ASSERT_TRUE(tx->commit());
  }
  ASSERT_TRUE(install_pointer(store, kKey, "live.sqlite"));
  ::umask(old);
  for (const fs::path& d : {dir / "storage", dir / "storage" / "opencode", store}) EXPECT_EQ(mode_of(d), 0700u) << d;
  int files = 0;
  for (const auto& entry : fs::directory_iterator(store)) {
    EXPECT_EQ(mode_of(entry.path()), 0600u) << entry.path();
    ++files;
  }
  EXPECT_EQ(files, 3);  // the two databases and the pointer; side files went with their connections
}

TEST(CallgraphStoreOpen, RemoveSideFilesDeletesTheThreeAndNothingElse) {
  TempDir dir;
  const auto db = dir / "s.sqlite";
  // The name ending in -other shares the prefix of the real side files, so deleting by prefix
  // instead of by exact name would fail the test.
  for (const char* name : {"s.sqlite", "s.sqlite-wal", "s.sqlite-shm", "s.sqlite-journal", "s.sqlite-other"}) {
    write_file(dir / name, "x");
  }
  remove_sqlite_side_files(db);
  remove_sqlite_side_files(db);  // nothing left to delete is no error
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir.path())) left.push_back(entry.path().filename().string());
  // Directory iteration has no specified order, so the names are sorted before they are compared.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"s.sqlite", "s.sqlite-other"}));
}

}  // namespace
}  // namespace qor::callgraph_store
