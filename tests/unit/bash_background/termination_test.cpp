// How tasks end, with real shells: the outcome table, kills of whole groups, the watchdog's sweep
// (markers, time limits, reminders, vanished processes, restored records whose pid is no longer
// theirs, runaway captures), the discard an hour later, and shutdown. Task ages run on a clock
// the tests move; the watchdog thread runs too, and every check holds whichever thread acts.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "bash_background/cap_capture.h"
#include "bash_background/registry.h"
#include "bash_background/termination.h"
#include "db/state_db.h"
#include "support/process.h"
#include "support/wall_clock.h"
#include "task_test_support.h"
#include "temp_dir.h"
#include "quiet_fork.h"

namespace qor::bash_background {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace test_support;
using Clock = BgTaskRegistry::Clock;

struct Tasks {
  test::TempDir dir;
  std::shared_ptr<bridge::FrameSinkSlot> slot = std::make_shared<bridge::FrameSinkSlot>();
  std::shared_ptr<BgTaskRegistry> registry = std::make_shared<BgTaskRegistry>(slot);
  db::StateDbHandle db = db::open_shared(dir / "store");
  SpawnSettings settings;
  std::vector<pid_t> groups;

  std::mutex mu;
  Clock::time_point clock = Clock::now();
  std::vector<std::string> frames;

  Tasks() {
    fs::create_directories(dir / "proj");
    settings.project_root = dir / "proj";
    settings.storage_root = dir / "store";
    registry->set_harness(config::Harness::OpenCode);
    registry->set_db(db);
    registry->set_clock_for_test([this] {
      std::lock_guard lk(mu);
      return clock;
    });
    slot->install([this](bridge::PushFrame f) {
      std::lock_guard lk(mu);
      frames.push_back(std::move(f.line));
    });
  }
  ~Tasks() {
    registry->shutdown();
    for (pid_t g : groups) ::killpg(g, SIGKILL);
  }

  void advance(Clock::duration d) {
    std::lock_guard lk(mu);
    clock += d;
  }
  std::vector<std::string> sent() {
    std::lock_guard lk(mu);
    return frames;
  }
  std::string spawn(std::string command, std::optional<std::uint64_t> timeout_ms = {}, bool notify = true) {
    SpawnRequest r;
    r.command = std::move(command);
    r.timeout_ms = timeout_ms;
    r.notify_on_completion = notify;
    auto spawned = registry->spawn(r, settings);
    EXPECT_TRUE(spawned);
    if (!spawned) return "";
    groups.push_back(pid(spawned->task_id));
    return spawned->task_id;
  }
  std::shared_ptr<BgTask> task(const std::string& id) { return registry->get(id); }
  PersistedTask record(const std::string& id) {
    auto t = task(id);
    std::lock_guard lk(t->mu);
    return t->metadata;
  }
  pid_t pid(const std::string& id) { return *record(id).pgid; }
  // The row's status and exit code, as "status/code".
  std::string row(const std::string& id) {
    auto g = db->lock();
    auto st = g->conn().prepare("SELECT status || '/' || ifnull(exit_code, '-') FROM bash_tasks WHERE task_id = ?1");
    const db::Param p[] = {std::string_view(id)};
    EXPECT_TRUE(st && st->bind_all(p) && *st->step()) << id;
    return *st->text(0).value();
  }
  // Writes the marker, then kills the wrapper before it can write its own.
  void end_with_marker(const std::string& id, std::string_view text) {
    ASSERT_TRUE(write_file_atomically(task(id)->paths.exit, text, "test"));
    ::kill(pid(id), SIGKILL);
  }
};

TEST(TaskEnd, OutcomeTable) {
  struct Case {
    const char* how;
    std::optional<std::string> marker;         // written, then the wrapper killed
    std::optional<KillReason> kill;            // else: the task is killed
    BgTaskStatus status;
    std::optional<std::int32_t> exit_code;
    std::string row;
  };
  const Case cases[] = {
      {"marker 0", "0", {}, BgTaskStatus::Completed, 0, "completed/0"},
      {"marker 2", "2", {}, BgTaskStatus::Failed, 2, "failed/2"},
      {"marker -1", " -1\n", {}, BgTaskStatus::Failed, -1, "failed/-1"},
      {"marker killed", "killed", {}, BgTaskStatus::Killed, {}, "killed/-"},
      {"empty marker", "", {}, BgTaskStatus::Running, {}, "running/-"},
      {"garbage marker", "12abc", {}, BgTaskStatus::Running, {}, "running/-"},
      {"kill", {}, KillReason::Killed, BgTaskStatus::Killed, {}, "killed/-"},
      {"time-out kill", {}, KillReason::TimedOut, BgTaskStatus::TimedOut, 124, "timed_out/124"},
  };
  Tasks f;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    // The command and every child ignore SIGTERM: only the whole group's SIGKILL ends them.
    const std::string id = f.spawn("trap '' TERM; sleep 300 & sleep 300 & echo ready; wait");
    const pid_t group = f.pid(id);
    ASSERT_TRUE(eventually([&] { return read_all(f.task(id)->paths.stdout) == "ready\n"; }));
    if (c.marker) {
      if (c.status == BgTaskStatus::Running) {
        // An unreadable marker: the wrapper is left running, the task stays live.
        ASSERT_TRUE(write_file_atomically(f.task(id)->paths.exit, *c.marker, "test"));
      } else {
        f.end_with_marker(id, *c.marker);
      }
      EXPECT_TRUE(f.registry->finish_task(f.task(id)));
    } else {
      auto killed = f.registry->kill_task(id, "__default__", *c.kill);
      ASSERT_TRUE(killed) << killed.error();
      EXPECT_EQ(killed->status, c.status);
      EXPECT_TRUE(group_members(group).empty());
      EXPECT_EQ(read_all(f.task(id)->paths.exit), "killed");
    }
    const PersistedTask mem = f.record(id);
    EXPECT_EQ(mem.status, c.status);
    EXPECT_EQ(mem.exit_code, c.exit_code);
    EXPECT_FALSE(mem.status_reason);
    EXPECT_EQ(read_task_json(f.task(id)->paths.json)->status, c.status);
    EXPECT_EQ(f.row(id), c.row);
    if (is_terminal(c.status)) {
      EXPECT_FALSE(mem.child_pid);
      EXPECT_EQ(mem.pgid, group);
      EXPECT_TRUE(mem.finished_at);
      EXPECT_FALSE(mem.completion_delivered);  // a completion is awaited
    }
    ::killpg(group, SIGKILL);
  }
}

TEST(TaskEnd, KillsOfEndedForeignAndUnprocessedTasks) {
  Tasks f;
  // Nobody awaits this one: delivered from the moment it ends.
  const std::string quiet = f.spawn("sleep 300", {}, false);
  auto killed = f.registry->kill_task(quiet, "__default__", KillReason::Killed);
  ASSERT_TRUE(killed);
  EXPECT_TRUE(killed->completion_delivered);
  // Killing it again answers the same record.
  auto again = f.registry->kill_task(quiet, "__default__", KillReason::TimedOut);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, BgTaskStatus::Killed);
  EXPECT_EQ(again->finished_at, killed->finished_at);

  // The marker is there but no sweep has read it: the real outcome stands.
  const std::string done = f.spawn("exit 3");
  ASSERT_TRUE(eventually([&] { return fs::exists(f.task(done)->paths.exit); }));
  auto late = f.registry->kill_task(done, "__default__", KillReason::Killed);
  ASSERT_TRUE(late);
  EXPECT_EQ(late->status, BgTaskStatus::Failed);
  EXPECT_EQ(late->exit_code, 3);
  EXPECT_EQ(f.row(done), "failed/3");

  const std::string running = f.spawn("sleep 300");
  for (auto [id, session] : {std::pair{running, "other-session"}, {std::string("bash-ffffffff"), "__default__"}}) {
    auto missing = f.registry->kill_task(id, session, KillReason::Killed);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "background task not found: " + id);
  }
  EXPECT_EQ(f.record(running).status, BgTaskStatus::Running);
}

TEST(Watchdog, RecordsMarkersAndEndsTasksOnTime) {
  Tasks f;
  // The watchdog thread itself notices the marker.
  const std::string quick = f.spawn("exit 2");
  ASSERT_TRUE(eventually([&] { return f.record(quick).status == BgTaskStatus::Failed; }));
  EXPECT_EQ(f.record(quick).exit_code, 2);
  EXPECT_EQ(f.row(quick), "failed/2");

  const std::string slow = f.spawn("trap '' TERM; echo ready; sleep 300", 1000);
  ASSERT_TRUE(eventually([&] { return read_all(f.task(slow)->paths.stdout) == "ready\n"; }));
  f.advance(999ms);
  f.registry->sweep();
  EXPECT_EQ(f.record(slow).status, BgTaskStatus::Running);
  f.advance(1ms);
  f.registry->sweep();
  EXPECT_EQ(f.record(slow).status, BgTaskStatus::TimedOut);
  EXPECT_EQ(f.record(slow).exit_code, 124);
  EXPECT_EQ(f.row(slow), "timed_out/124");
  EXPECT_TRUE(group_members(f.pid(slow)).empty());
}

TEST(Watchdog, RemindsEveryIntervalOnlyWhileEnabled) {
  Tasks f;
  f.registry->set_reminders(true, 1500);
  const std::string id = f.spawn("sleep 300");
  const std::string first = "{\"type\":\"bash_long_running\",\"task_id\":\"" + id +
                            "\",\"session_id\":\"__default__\",\"command\":\"sleep 300\",\"elapsed_ms\":";
  struct Step {
    std::chrono::milliseconds advance;
    std::size_t frames;
  };
  for (const Step& s : {Step{1499ms, 0}, {1ms, 1}, {1499ms, 1}, {1ms, 2}}) {
    f.advance(s.advance);
    f.registry->sweep();
    EXPECT_EQ(f.sent().size(), s.frames);
  }
  ASSERT_EQ(f.sent().size(), 2u);
  EXPECT_EQ(f.sent()[0], first + "1500}");
  EXPECT_EQ(f.sent()[1], first + "3000}");

  f.registry->set_reminders(false, 1500);
  f.advance(10s);
  f.registry->sweep();
  EXPECT_EQ(f.sent().size(), 2u);
}

TEST(Watchdog, TimeLimitsAndReminderIntervalsBeyondTheClockAreNeverReached) {
  Tasks f;
  f.registry->set_reminders(true, 10'000'000'000'000);
  std::vector<std::string> ids;
  for (std::uint64_t ms : {std::uint64_t{9'223'372'036'855}, std::uint64_t{1} << 63, std::uint64_t{10'000'000'000'000},
                           std::numeric_limits<std::uint64_t>::max()}) {
    ids.push_back(f.spawn("sleep 300", ms));
  }
  f.advance(24h);
  f.registry->sweep();
  for (const auto& id : ids) EXPECT_EQ(f.record(id).status, BgTaskStatus::Running) << f.record(id).timeout_ms.value();
  EXPECT_TRUE(f.sent().empty());
}

TEST(Watchdog, SweepsTasksInStartOrder) {
  Tasks f;
  f.registry->set_reminders(true, 60'000);
  std::vector<std::string> started;
  for (int i = 0; i < 8; ++i) {
    started.push_back(f.spawn("sleep 300"));
    f.advance(1ms);
  }
  f.advance(60s);
  f.registry->sweep();
  std::vector<std::string> reminded;
  for (const auto& frame : f.sent()) reminded.push_back(frame.substr(frame.find("bash-"), 13));
  EXPECT_EQ(reminded, started);
}

TEST(Watchdog, AWrapperKilledFromOutsideEndsFailed) {
  Tasks f;
  const std::string id = f.spawn("sleep 300");
  ::kill(f.pid(id), SIGKILL);
  // One sweep sees the exit, the next finds no marker.
  ASSERT_TRUE(eventually([&] {
    f.registry->sweep();
    return is_terminal(f.record(id).status);
  }));
  const PersistedTask r = f.record(id);
  EXPECT_EQ(r.status, BgTaskStatus::Failed);
  EXPECT_FALSE(r.exit_code);
  EXPECT_EQ(r.status_reason, "process exited without exit marker");
  EXPECT_EQ(read_task_json(f.task(id)->paths.json)->status_reason, "process exited without exit marker");
  EXPECT_EQ(f.row(id), "failed/-");
}

// Starts `sleep 300` as our own child, leading a group (and, when asked, a session) of its own.
pid_t start_sleep(bool own_session) {
  const pid_t pid = qor::test::fork_when_quiet();
  if (pid == 0) {
    own_session ? (void)::setsid() : (void)::setpgid(0, 0);
    ::execlp("sleep", "sleep", "300", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  if (!own_session) ::setpgid(pid, pid);
  return pid;
}

TEST(Watchdog, ARestoredRecordSignalsItsPidOnlyWhileItIsTheTasks) {
  struct Case {
    const char* what;
    bool own_session;
    std::int64_t started_offset_ms;  // of the record, from now
    bool stays_running;
    bool foreign_group = false;  // the record names another group than the process leads
    std::optional<std::int64_t> ticks_offset{};  // the record's start ticks, from the process's own
  };
  const Case cases[] = {
      {"a stranger's process that does not lead its session", false, 0, false},
      {"a session leader started long after the task", true, -120'000, false},
      {"the task's own process", true, 0, true},
      {"the task's own process under a damaged group id", true, 0, true, true},
      // The ticks since boot decide when the record has them, whatever the wall clock did.
      {"the task's own start ticks, the wall clock stepped since", true, -120'000, true, false, 0},
      {"another start in ticks, the wall clock agreeing", true, 0, false, false, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Tasks f;
    const std::uint64_t before = wall_clock::unix_millis();
    const pid_t sleeper = start_sleep(c.own_session);
    ASSERT_TRUE(eventually([&] { return process::process_info(sleeper).has_value(); }));
    ASSERT_TRUE(eventually([&] { return read_all(fs::path("/proc") / std::to_string(sleeper) / "comm") == "sleep\n"; }));
    const TaskPaths paths = task_file_paths(f.dir / "store" / "opencode", "__default__", "bash-0000aaaa");
    PersistedTask r = PersistedTask::create("bash-0000aaaa", "__default__", "sleep 300", f.dir.path(), std::nullopt,
                                            1000, true, true);
    r.started_at = static_cast<std::uint64_t>(static_cast<std::int64_t>(before) + c.started_offset_ms);
    r.status = BgTaskStatus::Running;
    r.child_pid = static_cast<std::uint32_t>(sleeper);
    if (c.ticks_offset)
      r.start_ticks = static_cast<std::uint64_t>(static_cast<std::int64_t>(process::process_info(sleeper)->start_ticks) +
                                                 *c.ticks_offset);
    const pid_t stranger = c.foreign_group ? start_sleep(false) : 0;
    r.pgid = c.foreign_group ? stranger : sleeper;
    ASSERT_TRUE(f.registry->persist_task(paths, r));
    auto t = std::make_shared<BgTask>(r.task_id, r.session_id, paths, f.registry->now(), r,
                                      PipeCaptureFiles{paths.stdout, paths.stderr}, std::monostate{});
    t->child_gone = true;
    f.registry->adopt(t);
    f.registry->sweep();
    EXPECT_EQ(f.record(r.task_id).status == BgTaskStatus::Running, c.stays_running);
    if (!c.stays_running) {
      EXPECT_EQ(f.record(r.task_id).status_reason, "process exited without exit marker");
    } else {
      // Its time limit is spent: the kill goes to its group.
      f.advance(1s);
      f.registry->sweep();
      EXPECT_EQ(f.record(r.task_id).status, BgTaskStatus::TimedOut);
    }
    int status = 0;
    // Signalled only when it is the task's and the record names its own group.
    EXPECT_EQ(::waitpid(sleeper, &status, WNOHANG), c.stays_running && !c.foreign_group ? sleeper : 0);
    ::kill(sleeper, SIGKILL);
    ::waitpid(sleeper, &status, 0);
    if (stranger) {
      EXPECT_EQ(::waitpid(stranger, &status, WNOHANG), 0);
      ::kill(stranger, SIGKILL);
      ::waitpid(stranger, &status, 0);
    }
  }
}

// A pseudo-terminal task taken back from its record has no waiter to end it: its kill signals the group
// itself, while the process is still the task's.
TEST(TaskEnd, AKillOfARestoredPseudoTerminalTaskEndsItsGroupWhileItIsTheTasks) {
  for (bool own : {true, false}) {
    SCOPED_TRACE(own ? "the task's own process" : "another start under the same id");
    Tasks f;
    const pid_t sleeper = start_sleep(true);
    ASSERT_TRUE(eventually([&] { return read_all(fs::path("/proc") / std::to_string(sleeper) / "comm") == "sleep\n"; }));
    const TaskPaths paths = task_file_paths(f.dir / "store" / "opencode", "__default__", "bash-0000bbbb");
    PersistedTask r = PersistedTask::create("bash-0000bbbb", "__default__", "sleep 300", f.dir.path(), std::nullopt,
                                            60'000, true, true);
    r.mode = BgTaskMode::Pty;
    r.status = BgTaskStatus::Running;
    r.child_pid = static_cast<std::uint32_t>(sleeper);
    r.pgid = sleeper;
    r.start_ticks = process::process_info(sleeper)->start_ticks + (own ? 0 : 1);
    ASSERT_TRUE(f.registry->persist_task(paths, r));
    auto t = std::make_shared<BgTask>(r.task_id, r.session_id, paths, f.registry->now(), r, PtyCaptureFile{paths.pty},
                                      std::monostate{});
    t->child_gone = true;
    f.registry->adopt(t);
    auto killed = f.registry->kill_task(r.task_id, "__default__", KillReason::Killed);
    ASSERT_TRUE(killed) << killed.error();
    EXPECT_EQ(killed->status, BgTaskStatus::Killed);
    EXPECT_EQ(read_task_json(paths.json)->status, BgTaskStatus::Killed);
    int status = 0;
    EXPECT_EQ(::waitpid(sleeper, &status, WNOHANG), own ? sleeper : 0);
    ::kill(sleeper, SIGKILL);
    ::waitpid(sleeper, &status, 0);
  }
}

TEST(Watchdog, DiscardsDeliveredTasksAnHourAfterTheyEnded) {
  Tasks f;
  const std::string delivered = f.spawn("true", {}, false);
  const std::string awaited = f.spawn("true");
  for (const auto& id : {delivered, awaited}) {
    ASSERT_TRUE(eventually([&] {
      (void)f.registry->finish_task(f.task(id));
      return is_terminal(f.record(id).status);
    }));
  }
  const TaskPaths paths = f.task(delivered)->paths;
  f.advance(std::chrono::seconds(3599));
  f.registry->discard_expired();
  EXPECT_TRUE(f.task(delivered));
  f.advance(std::chrono::seconds(1));
  f.registry->discard_expired();
  EXPECT_FALSE(f.task(delivered));
  EXPECT_TRUE(f.task(awaited));
  for (const auto& p : {paths.json, paths.stdout, paths.stderr, paths.exit}) EXPECT_FALSE(fs::exists(p)) << p;
  EXPECT_TRUE(fs::exists(f.task(awaited)->paths.json));
  EXPECT_EQ(f.row(delivered), "completed/0");  // rows outlive their bundles
}

TEST(Watchdog, ARunawayCaptureKeepsItsHeadAMarkedCutAndItsTailWhileItRuns) {
  Tasks f;
  const std::string id = f.spawn("echo first line; yes");
  const fs::path out = f.task(id)->paths.stdout;
  const pid_t group = f.pid(id);
  // A live capture is cut by giving its bytes back: its size stays, its disk use is bounded.
  auto disk_use = [&] {
    struct stat st{};
    ::stat(out.c_str(), &st);
    return static_cast<std::uint64_t>(st.st_blocks) * 512;
  };
  auto block_of = [&] {
    struct stat st{};
    ::stat(out.c_str(), &st);
    return static_cast<std::uint64_t>(st.st_blksize);
  };
  auto marker_count = [&]() -> std::optional<std::uint64_t> {
    std::ifstream in(out, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(kCaptureHeadBytes));
    std::string block(block_of(), '\0');
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    return cut_marker_count(block);
  };
  const std::uint64_t bound = kCaptureHeadBytes + block_of() + kCaptureKeepBytes;
  constexpr std::uint64_t kMiB = 1 << 20;
  // The watchdog's own sweeps cut it as it grows; a cut of more than the bound shows several did.
  for (std::uint64_t cut_past : {200 * kMiB, 600 * kMiB}) {
    ASSERT_TRUE(eventually([&] { return marker_count().value_or(0) > cut_past; }));
    // Held still, so that a sweep's result can be read off exactly.
    ::killpg(group, SIGSTOP);
    f.registry->sweep();
    EXPECT_LE(disk_use(), bound + kLiveCaptureSlackBytes);
    ::killpg(group, SIGCONT);
  }
  ASSERT_TRUE(f.registry->kill_task(id, "__default__", KillReason::Killed));
  // The head, one marker line, then whole "y\n" lines up to the end, with no hole where the
  // command wrote on while its file was cut.
  const std::string kept = read_all(out);
  EXPECT_LT(kept.size(), bound + block_of());
  EXPECT_TRUE(kept.starts_with("first line\ny\ny\n"));
  const std::size_t marker = kept.find("\n...<truncated ");
  ASSERT_EQ(marker, kCaptureHeadBytes);
  const std::size_t tail = kCaptureHeadBytes + block_of();
  ASSERT_EQ(kept.find('\0'), std::string::npos);
  const std::size_t start = kept[tail] == '\n' ? tail + 1 : tail;
  std::size_t bad = std::string::npos;
  for (std::size_t i = start; i + 1 < kept.size(); i += 2) {
    if (kept[i] != 'y' || kept[i + 1] != '\n') {
      bad = i;
      break;
    }
  }
  EXPECT_EQ(bad, std::string::npos);
}

// A live cut gives bytes back without moving the rest: a watch reads on from the first byte the
// cut left and reports a later match at its offset in the file, the size the command wrote.
TEST(Watchdog, AWatchReadsOnOverALiveCutAndReportsTheFileOffset) {
  Tasks f;
  constexpr std::uint64_t kBefore = 140ull << 20;
  const std::string id = f.spawn(fmt::format(
      "head -c {} /dev/zero | tr '\\0' a; while [ ! -e go ]; do sleep 0.05; done; echo NEEDLE; sleep 60", kBefore));
  ASSERT_TRUE(f.registry->add_output_watch(id, std::string("NEEDLE"), std::nullopt, true));
  const fs::path out = f.task(id)->paths.stdout;
  ASSERT_TRUE(eventually([&] {
    std::error_code ec;
    return fs::file_size(out, ec) == kBefore;
  }));
  f.registry->sweep();
  // Cut: the marker stands after the head, and the bytes before the tail are on disk no more.
  std::ifstream in(out, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(kCaptureHeadBytes));
  std::string marker(64, '\0');
  in.read(marker.data(), static_cast<std::streamsize>(marker.size()));
  ASSERT_TRUE(marker.starts_with("\n...<truncated ")) << marker;
  std::ofstream(f.dir / "proj" / "go").close();
  const std::string want = fmt::format("\"match_offset\":{},", kBefore);
  ASSERT_TRUE(eventually([&] {
    f.registry->sweep();
    for (const auto& frame : f.sent()) {
      if (frame.find("NEEDLE") != std::string::npos) return true;
    }
    return false;
  }));
  std::vector<std::string> matches;
  for (const auto& frame : f.sent()) {
    if (frame.find("NEEDLE") != std::string::npos) matches.push_back(frame);
  }
  ASSERT_EQ(matches.size(), 1u);
  EXPECT_NE(matches[0].find(want), std::string::npos) << matches[0];
}

TEST(Shutdown, RunningCommandsStillWriteTheirMarkers) {
  Tasks f;
  const std::string id = f.spawn("sleep 0.3; echo done");
  const TaskPaths paths = f.task(id)->paths;
  f.registry->shutdown();
  EXPECT_FALSE(f.registry->get(id));
  ASSERT_TRUE(eventually([&] { return fs::exists(paths.exit); }));
  EXPECT_EQ(read_all(paths.exit), "0");
  EXPECT_EQ(read_all(paths.stdout), "done\n");
}

TEST(TaskEnd, TheOutcomeOfAPseudoTerminalKillFollowsThePendingStatus) {
  const ExitMarker killed{true, 0};
  EXPECT_EQ(outcome_of_marker(killed, BgTaskMode::Pty, BgTaskStatus::TimedOut).status, BgTaskStatus::TimedOut);
  EXPECT_EQ(outcome_of_marker(killed, BgTaskMode::Pty, BgTaskStatus::TimedOut).exit_code, 124);
  EXPECT_EQ(outcome_of_marker(killed, BgTaskMode::Pty, std::nullopt).status, BgTaskStatus::Killed);
  EXPECT_EQ(outcome_of_marker(killed, BgTaskMode::Pipes, BgTaskStatus::TimedOut).status, BgTaskStatus::Killed);
}

}  // namespace
}  // namespace qor::bash_background
