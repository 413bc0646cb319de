// Spawning background tasks with real shells: the gate, the limit, the record, the wrapper's exit
// markers, the child's streams and environment, the shell choice, and what a failed start leaves.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "bash_background/pipes.h"
#include "bash_background/registry.h"
#include "bash_background/replay.h"
#include "db/state_db.h"
#include "support/process.h"
#include "task_test_support.h"
#include "temp_dir.h"

namespace qor::bash_background {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace test_support;

// Starts real shells in a private store. `spawn` notes the pid of each task it started, so that
// long sleepers do not outlive the test.
struct Fixture {
  test::TempDir dir;
  std::shared_ptr<BgTaskRegistry> registry = std::make_shared<BgTaskRegistry>();
  SpawnSettings settings;
  std::vector<pid_t> started;

  Fixture() {
    fs::create_directories(dir / "proj");
    settings.project_root = dir / "proj";
    settings.storage_root = dir / "store";
    // The harness decides the directory below the storage root, "opencode" in the paths checked
    // later.
    registry->set_harness(config::Harness::OpenCode);
  }
  ~Fixture() {
    // Each child leads its own process group, so its pid also names the group and the signal
    // reaches what the shell started. For a group that has already ended the call merely fails.
    for (pid_t pid : started) ::killpg(pid, SIGKILL);
    registry->shutdown();
  }

  tl::expected<SpawnedTask, SpawnFailure> spawn(SpawnRequest request) {
    auto r = registry->spawn(request, settings);
    if (r) started.push_back(pid_of(r->task_id));
    return r;
  }
  SpawnRequest request(std::string command) {
    SpawnRequest r;
    r.command = std::move(command);
    return r;
  }
  std::shared_ptr<BgTask> task(const std::string& id) { return registry->get(id); }
  // Reads under the task's lock, because the watchdog may change the metadata at the same time.
  pid_t pid_of(const std::string& id) {
    auto t = task(id);
    std::lock_guard lk(t->mu);
    return static_cast<pid_t>(*t->metadata.child_pid);
  }
  // The marker's text once the wrapper wrote it.
  std::string marker(const std::string& id) {
    const fs::path exit = task(id)->paths.exit;
    // EXPECT and not ASSERT, which cannot be used in a function that returns a value. The marker
    // is written after the command has ended, so once it exists the command's output is complete;
    // the tests read the capture files after this call for that reason.
    EXPECT_TRUE(eventually([&] { return fs::exists(exit); })) << id;
    return read_all(exit);
  }
  std::size_t files_under_store() {
    // Iterating over a missing directory would throw, and a refused request may leave no store at
    // all.
    if (!fs::exists(dir / "store")) return 0;
    std::size_t n = 0;
    for (auto it = fs::recursive_directory_iterator(dir / "store"); it != fs::recursive_directory_iterator(); ++it)
      n += it->is_regular_file();
    return n;
  }
};

// With the feature off only the plain request runs. Either flag alone is enough for a refusal, and
// the last case shows that a background request runs once the feature is on.
TEST(Spawn, FeatureGateAppliesOnlyToBackgroundAndPseudoTerminalRequests) {
  struct Case {
    bool background, pty, enabled, runs;
  };
  const Case cases[] = {
      {false, false, false, true}, {true, false, false, false}, {false, true, false, false},
      {true, true, false, false},  {true, false, true, true},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.settings.background_enabled = c.enabled;
    SpawnRequest r = f.request("true");
    r.background = c.background;
    r.pty = c.pty;
    auto spawned = f.spawn(r);
    EXPECT_EQ(static_cast<bool>(spawned), c.runs) << c.background << c.pty << c.enabled;
    if (spawned) {
      // None of the accepted cases asks for a pseudo-terminal, so each must run on pipes.
      EXPECT_EQ(spawned->mode, BgTaskMode::Pipes);
      EXPECT_EQ(f.marker(spawned->task_id), "0");
    } else {
      EXPECT_TRUE(spawned.error().feature_disabled);
      EXPECT_EQ(spawned.error().message,
                "background bash is disabled; send `experimental_bash_background: true` with `configure` to allow "
                "`background` and `pty`. Plain `bash` needs neither: it already answers at once with a task id and "
                "reports the output when the task ends");
      // The gate comes before anything is written: a refused request leaves no file behind.
      EXPECT_EQ(f.files_under_store(), 0u);
    }
  }
}

// `max_tasks` is left at its default of 8. The sleepers outlast the test, so all eight places are
// still taken when the ninth request comes.
TEST(Spawn, TheNinthLiveTaskIsRefusedAtTheDefaultLimit) {
  Fixture f;
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(f.spawn(f.request("sleep 60")));
  EXPECT_EQ(f.registry->live_task_count(), 8u);
  auto ninth = f.spawn(f.request("true"));
  ASSERT_FALSE(ninth);
  // The two flags let a caller tell a full table from a feature that is switched off.
  EXPECT_FALSE(ninth.error().feature_disabled);
  EXPECT_TRUE(ninth.error().limit_exceeded);
  EXPECT_EQ(ninth.error().message, "background bash task limit exceeded: 8 running (max 8)");
}

TEST(Spawn, TasksWhoseCommandEndedHoldNoPlaceBeforeASweepRecordsThem) {
  Fixture f;
  // Two places, both taken by commands that end at once. If ended tasks kept their places until a
  // sweep, the third spawn would be refused.
  f.settings.max_tasks = 2;
  std::vector<std::string> ended;
  for (int i = 0; i < 2; ++i) {
    auto spawned = f.spawn(f.request("exit 3"));
    ASSERT_TRUE(spawned);
    ended.push_back(spawned->task_id);
  }
  // Both markers are written. A spawn at the limit settles every ended task before it refuses; the
  // watchdog's sweep may have settled one of them first, which frees the place as well and leaves
  // the other for the next sweep. Either way the third task starts and both end as recorded.
  for (const auto& id : ended) EXPECT_EQ(f.marker(id), "3");
  auto third = f.spawn(f.request("true"));
  ASSERT_TRUE(third) << third.error().message;
  for (const auto& id : ended) {
    // Polls, because the task that the spawn did not settle itself gets its final state only with
    // a later sweep.
    EXPECT_TRUE(eventually([&] {
      std::lock_guard lk(f.task(id)->mu);
      return f.task(id)->metadata.status == BgTaskStatus::Failed && f.task(id)->metadata.exit_code == 3;
    })) << id;
  }
  // Tasks that still run keep theirs.
  EXPECT_EQ(f.marker(third->task_id), "0");
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(f.spawn(f.request("sleep 60")));
  auto refused = f.spawn(f.request("true"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "background bash task limit exceeded: 2 running (max 2)");
}

// The command keeps running during the checks, so the record shows the state right after a start,
// and the kernel can still be asked about the process.
TEST(Spawn, TheRecordOfARunningTask) {
  Fixture f;
  auto spawned = f.spawn(f.request("sleep 60"));
  ASSERT_TRUE(spawned);
  // "bash-" has 5 characters and 8 follow, 13 in all.
  EXPECT_EQ(spawned->task_id.size(), 13u);
  EXPECT_EQ(spawned->task_id.rfind("bash-", 0), 0u);
  auto t = f.task(spawned->task_id);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->paths.dir.parent_path(), f.dir / "store" / "opencode" / "bash-tasks");
  auto record = read_task_json(t->paths.json);
  ASSERT_TRUE(record) << record.error().message;
  EXPECT_EQ(record->status, BgTaskStatus::Running);
  // The request names neither a timeout nor a session, so the record must show the defaults for
  // both.
  EXPECT_EQ(record->timeout_ms, kDefaultTimeoutMs);
  EXPECT_EQ(record->session_id, "__default__");
  EXPECT_EQ(record->child_pid, static_cast<std::uint32_t>(*record->pgid));
  EXPECT_FALSE(record->completion_delivered);
  // The stored root is the resolved path. Comparing with the plain one would fail where the
  // temporary directory is reached through a symbolic link.
  EXPECT_EQ(record->project_root, fs::canonical(f.dir / "proj"));
  // The child leads its own group.
  EXPECT_EQ(::getpgid(static_cast<pid_t>(*record->child_pid)), *record->pgid);
}

TEST(Spawn, WorkingDirectoryFallsBackToTheProjectRootThenOurs) {
  Fixture f;
  fs::create_directories(f.dir / "elsewhere");
  SpawnRequest given = f.request("pwd");
  given.workdir = (f.dir / "elsewhere").native();
  // The first case names a directory and gets it; the second names none and gets the project root.
  const std::pair<SpawnRequest, fs::path> cases[] = {
      {given, f.dir / "elsewhere"}, {f.request("pwd"), f.dir / "proj"}};
  for (const auto& [request, where] : cases) {
    auto spawned = f.spawn(request);
    ASSERT_TRUE(spawned);
    EXPECT_EQ(f.marker(spawned->task_id), "0");
    EXPECT_EQ(read_all(f.task(spawned->task_id)->paths.stdout), where.native() + "\n");
  }
  // With neither a directory nor a project root, the command runs in the current directory of this
  // process.
  f.settings.project_root.reset();
  auto spawned = f.spawn(f.request("pwd"));
  ASSERT_TRUE(spawned);
  EXPECT_EQ(f.marker(spawned->task_id), "0");
  EXPECT_EQ(read_all(f.task(spawned->task_id)->paths.stdout), fs::current_path().native() + "\n");
}

TEST(Spawn, ExitMarkersOfTheWrapper) {
  Fixture f;
  // A command killed by a signal is reported by the shell as 128 plus the signal's number: 128 + 9
  // = 137. `$$` is the shell that runs the command, so the wrapper around it survives and can
  // write the marker.
  const std::pair<std::string, std::string> cases[] = {
      {"exit 3", "3"}, {"true", "0"}, {"kill -9 $$", "137"}, {"echo out; echo err >&2; false", "1"}};
  for (const auto& [command, code] : cases) {
    auto spawned = f.spawn(f.request(command));
    ASSERT_TRUE(spawned) << command;
    EXPECT_EQ(f.marker(spawned->task_id), code) << command;
  }
  // Pins the length of the wrapper's text, so that a changed script does not go unnoticed.
  EXPECT_EQ(kExitWrapper.size(), 80u);
}

TEST(Spawn, TheChildsStreamsAreTheCaptureFiles) {
  Fixture f;
  // Standard input is at its end at once: cat returns and the rest runs.
  auto reader = f.spawn(f.request("cat; echo after-cat; echo oops >&2"));
  ASSERT_TRUE(reader);
  EXPECT_EQ(f.marker(reader->task_id), "0");
  EXPECT_EQ(read_all(f.task(reader->task_id)->paths.stdout), "after-cat\n");
  EXPECT_EQ(read_all(f.task(reader->task_id)->paths.stderr), "oops\n");
  // Output reaches the file while the command still runs.
  auto running = f.spawn(f.request("echo early; sleep 60"));
  ASSERT_TRUE(running);
  const auto paths = f.task(running->task_id)->paths;
  // Polls, because the shell needs a moment to start. The marker must still be missing afterwards,
  // since the sleep is not over.
  EXPECT_TRUE(eventually([&] { return read_all(paths.stdout) == "early\n"; }));
  EXPECT_FALSE(fs::exists(paths.exit));
}

// The capture files are created empty before the start and opened again for the child without
// being emptied a second time: on ext4 a second emptying marks the file so that the next close of
// any descriptor of it (a status's read of the tail) writes out everything the command wrote.
TEST(Spawn, TheChildAppendsToTheCaptureFilesItIsGivenWithoutEmptyingThem) {
  test::TempDir dir;
  // The child is started directly, without a registry, so the test makes the directory and the
  // capture files itself.
  const TaskPaths paths = task_file_paths(dir / "store", "__default__", "bash-0000abcd");
  fs::create_directories(paths.dir);
  // Text that would be lost if the files were emptied again.
  for (const auto& file : {paths.stdout, paths.stderr}) std::ofstream(file) << "created before\n";
  auto pid = spawn_pipes_child("echo out; echo err >&2", dir.path(), paths, {});
  ASSERT_TRUE(pid) << pid.error();
  int status = 0;
  // The child belongs to this process and no watchdog reaps it, so the test does. After this call
  // the command has written everything.
  ASSERT_EQ(::waitpid(*pid, &status, 0), *pid);
  // Emptying the file again would leave "out" alone. Writing from the start without append mode
  // would give "out" followed by "ted before", the rest of the old line.
  EXPECT_EQ(read_all(paths.stdout), "created before\nout\n");
  EXPECT_EQ(read_all(paths.stderr), "created before\nerr\n");
}

TEST(Spawn, ARequestVariableReplacesOursInThatChildOnly) {
  Fixture f;
  ::setenv("QOR_BG_TEST_VAR", "ours", 1);
  // The quotes are escaped so that the child's shell expands the variable. printf adds no newline,
  // so the file holds exactly the value.
  SpawnRequest r = f.request("printf '%s' \"$QOR_BG_TEST_VAR\"");
  r.env["QOR_BG_TEST_VAR"] = "theirs";
  auto theirs = f.spawn(r);
  auto plain = f.spawn(f.request("printf '%s' \"$QOR_BG_TEST_VAR\""));
  ASSERT_TRUE(theirs && plain);
  EXPECT_EQ(f.marker(theirs->task_id), "0");
  EXPECT_EQ(f.marker(plain->task_id), "0");
  EXPECT_EQ(read_all(f.task(theirs->task_id)->paths.stdout), "theirs");
  EXPECT_EQ(read_all(f.task(plain->task_id)->paths.stdout), "ours");
  // The replacement must be made in the child's environment alone. Setting it here, even briefly,
  // could reach other tasks started at the same time.
  EXPECT_STREQ(std::getenv("QOR_BG_TEST_VAR"), "ours");
  ::unsetenv("QOR_BG_TEST_VAR");
}

TEST(Spawn, AStartThatFailsLeavesNoBundleAndNoEmptySessionDirectory) {
  Fixture f;
  SpawnRequest r = f.request("true");
  // The start fails on entering this directory, after the place for the task's files has been
  // prepared, so there is something to clean up.
  r.workdir = (f.dir / "no-such-dir").native();
  auto failed = f.spawn(r);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message,
            "failed to spawn background bash command: No such file or directory (os error 2)");
  const fs::path sessions = f.dir / "store" / "opencode" / "bash-tasks";
  // The parent directory must still exist, as `is_empty` throws on a missing one, but the session
  // directory in it is gone.
  EXPECT_TRUE(fs::is_empty(sessions));
  // A neighbour's bundle in the same session directory is left alone.
  auto neighbour = f.spawn(f.request("true"));
  ASSERT_TRUE(neighbour);
  EXPECT_EQ(f.marker(neighbour->task_id), "0");
  // The same failure in a session directory that is in use: the clean-up may remove its own bundle
  // and must keep the directory.
  ASSERT_FALSE(f.spawn(r));
  const auto paths = f.task(neighbour->task_id)->paths;
  for (const auto& p : {paths.json, paths.stdout, paths.stderr, paths.exit}) EXPECT_TRUE(fs::exists(p)) << p;
  // Record, two capture files and marker make four. A fifth entry would be a leftover of the
  // failed start.
  EXPECT_EQ(std::distance(fs::directory_iterator(paths.dir), fs::directory_iterator()), 4);
}

TEST(Spawn, AFailedStartLeavesNoRowForALaterBridgeToReport) {
  Fixture f;
  const db::StateDbHandle db = db::open_shared(f.dir / "store");
  f.registry->set_db(db);
  SpawnRequest missing_dir = f.request("true");
  missing_dir.workdir = (f.dir / "no-such-dir").native();
  // One argument longer than the system passes to a program.
  const SpawnRequest too_long = f.request("true " + std::string(200'000, 'x'));
  for (const SpawnRequest& r : {missing_dir, too_long}) ASSERT_FALSE(f.spawn(r));
  {
    // The block gives the database lock back before the replay below needs it.
    auto conn = db->lock();
    auto st = conn->conn().prepare("SELECT count(*) FROM bash_tasks");
    ASSERT_TRUE(st && *st->step());
    EXPECT_EQ(st->int64(0).value(), 0);
  }
  EXPECT_TRUE(fs::is_empty(f.dir / "store" / "opencode" / "bash-tasks"));

  // Stands in for the next bridge: a fresh registry on the same database and store. A row left in
  // the starting state would be closed by its replay as "spawn aborted" and reported as a
  // completion for a task that never ran.
  auto later = std::make_shared<BgTaskRegistry>();
  later->set_harness(config::Harness::OpenCode);
  later->set_db(db);
  ASSERT_TRUE(replay_tasks(*later, f.dir / "store" / "opencode", "__default__", std::nullopt));
  EXPECT_TRUE(later->drain_completions(std::nullopt).empty());
  // The fixture shuts down only its own registry.
  later->shutdown();
}

TEST(Spawn, ARunningRecordThatCannotBeWrittenEndsTheWholeGroup) {
  Fixture f;
  std::optional<pid_t> pid;
  // Fails just the write that records the running state. Records in other states go to the real
  // writer, so the start gets as far as a live child whose pid can be noted here.
  f.registry->set_record_writer_for_test([&](const fs::path& path, const PersistedTask& task)
                                             -> tl::expected<void, TaskFileError> {
    if (task.status != BgTaskStatus::Running) return write_task_json(path, task);
    pid = static_cast<pid_t>(*task.child_pid);
    return tl::unexpected(TaskFileError{TaskFileError::Kind::Io, std::make_error_code(std::errc::no_space_on_device),
                                        "no space"});
  });
  // The command leaves a grandchild in the group, which must go too.
  auto failed = f.spawn(f.request("sleep 60 & sleep 60"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message,
            "failed to persist running background task metadata: No space left on device (os error 28)");
  // Shows that the child really ran before the write failed; otherwise the empty group below would
  // prove nothing.
  ASSERT_TRUE(pid);
  // Killed processes leave the group only after a moment, hence the polling.
  EXPECT_TRUE(eventually([&] { return group_members(*pid).empty(); }));
  EXPECT_TRUE(fs::is_empty(f.dir / "store" / "opencode" / "bash-tasks"));
  EXPECT_EQ(f.registry->live_task_count(), 0u);
}

TEST(Spawn, EveryTaskGetsANewId) {
  Fixture f;
  std::set<std::string> ids;
  for (int i = 0; i < 200; ++i) {
    auto id = f.registry->allocate_task_id();
    ASSERT_TRUE(id);
    // The set drops duplicates, so a repeated id would make its size fall below 200.
    ids.insert(*id);
  }
  EXPECT_EQ(ids.size(), 200u);
}

// The shell choice reads BASH and PATH; each case sets them and puts them back.
class ShellChoice : public ::testing::Test {
 protected:
  void SetUp() override {
    // The optional keeps an unset variable apart from an empty one. `TearDown` then removes what
    // was unset before instead of leaving it empty.
    if (const char* v = std::getenv("BASH")) bash_ = v;
    if (const char* v = std::getenv("PATH")) path_ = v;
  }
  // Runs after a failed assertion too, so a changed PATH does not leak into the tests that follow.
  void TearDown() override {
    bash_ ? ::setenv("BASH", bash_->c_str(), 1) : ::unsetenv("BASH");
    path_ ? ::setenv("PATH", path_->c_str(), 1) : ::unsetenv("PATH");
  }
  std::optional<std::string> bash_, path_;
  test::TempDir dir_;
};

TEST_F(ShellChoice, BashVariableThenBashThenZshOnThePathThenBinSh) {
  const fs::path only_zsh = dir_ / "zsh-only", none = dir_ / "none", some_file = dir_ / "any";
  fs::create_directories(only_zsh);
  fs::create_directories(none);
  std::ofstream(some_file) << "not even executable";
  // A directory with zsh and no bash, to be used as the whole PATH. The choice must return the
  // path of this link and not its target.
  fs::create_symlink("/usr/bin/zsh", only_zsh / "zsh");
  // Looked up before PATH is changed below. The test needs a bash on the machine's own PATH.
  const fs::path system_bash = *process::find_executable_on_path("bash");

  ::setenv("BASH", some_file.c_str(), 1);  // any file that exists will do
  EXPECT_EQ(choose_shell(), some_file);
  ::setenv("BASH", "", 1);
  // An empty variable counts as unset, and one that names a missing file is passed over in the
  // same way; both lead to the bash found on PATH.
  EXPECT_EQ(choose_shell(), system_bash);
  ::setenv("BASH", (dir_ / "missing").c_str(), 1);
  EXPECT_EQ(choose_shell(), system_bash);
  ::unsetenv("BASH");
  ::setenv("PATH", only_zsh.c_str(), 1);
  EXPECT_EQ(choose_shell(), only_zsh / "zsh");
  ::setenv("PATH", none.c_str(), 1);
  // With BASH unset and no shell on PATH the fixed path is the last resort.
  EXPECT_EQ(choose_shell(), "/bin/sh");
}

}  // namespace
}  // namespace qor::bash_background
