// Replay of the tasks an earlier bridge left: the judging of one record, what replay writes,
// queues and registers, where the records come from (rows, else files), the once-per-process
// clean-up with its ages, quarantine, and task ids that must never become paths.
#include "bash_background/replay.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include "bash_background/quarantine.h"
#include "bash_background/relaxed_lookup.h"
#include "bash_background/task_table.h"
#include "bridge_test_support.h"
#include "db/state_db.h"
#include "support/wall_clock.h"
#include "task_test_support.h"
#include "temp_dir.h"

namespace qor::bash_background {
namespace {
namespace fs = std::filesystem;
using test_support::read_all;

// Twenty-four hours in milliseconds, 24 * 3600 * 1000. The judging cases sit exactly on this age
// and one millisecond past it.
constexpr std::uint64_t kDayMs = 86'400'000;

// Creates the parent directories first, because an ofstream does not. The temporary stream closes
// at the end of its statement, so the text can be read back as soon as this returns.
void put_text(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A store, a project and a registry for one replay. `dir` is declared first because `base` and
// `proj` are built from it, and so it is also destroyed last, after the destructor has shut the
// registry down.
struct ReplayFixture {
  test::TempDir dir;
  std::shared_ptr<BgTaskRegistry> registry = std::make_shared<BgTaskRegistry>();
  fs::path base = dir / "store";
  fs::path proj = dir / "proj";
  std::string session = "ses_r";

  ReplayFixture() { fs::create_directories(proj); }
  ~ReplayFixture() { registry->shutdown(); }

  // Builds the record in memory; nothing reaches the disk until `put`. The start lies one second
  // back, far below the 24 h limit, so a test that wants the age rule must set `started_at`
  // itself.
  PersistedTask record(std::string id, BgTaskStatus status, BgTaskMode mode = BgTaskMode::Pipes) const {
    PersistedTask t = PersistedTask::create(std::move(id), session, "make", proj, proj, 60'000, true, true);
    t.status = status;
    t.mode = mode;
    t.started_at = wall_clock::unix_millis() - 1000;
    return t;
  }
  // Uses `base` as it is at the time of the call: a test that assigns another `base` redirects
  // `put`, `marker`, `on_disk` and `replay` together.
  TaskPaths paths(std::string_view id) const { return task_file_paths(base, session, id); }
  // The assertion ends this helper and not the calling test, which goes on with the failure
  // recorded.
  void put(const PersistedTask& t) const { ASSERT_TRUE(write_task_json(paths(t.task_id).json, t)); }
  void marker(std::string_view id, std::string_view text) const { put_text(paths(id).exit, text); }
  // `value()` throws when the record is missing or cannot be read, so a test fails here instead of
  // comparing an empty record.
  PersistedTask on_disk(std::string_view id) const { return read_task_json(paths(id).json).value(); }
  // Draining leaves the entries queued until they are acknowledged: the replay test below calls
  // this twice, and the second call still finds the ids that were not acknowledged in between.
  std::set<std::string> queued() const {
    std::set<std::string> ids;
    for (const auto& c : registry->drain_completions(std::nullopt)) ids.insert(c.task_id);
    return ids;
  }
  tl::expected<void, std::string> replay(std::optional<fs::path> root = std::nullopt) {
    return replay_tasks(*registry, base, session, root);
  }
};

// Calls the judge and the closing step directly, without a registry, so the verdict is tested
// apart from what replay writes. The cases share one task id, hence a new fixture for each: a
// marker left by one would otherwise decide the next.
TEST(ReplayJudging, EachRecordByStatusModeMarkerAndProcess) {
  // `result`, `exit_code` and `reason` are compared only when `close` is true. In the rows that
  // stay open they merely repeat the state the record keeps.
  struct Case {
    const char* name;
    BgTaskStatus status;
    BgTaskMode mode;
    std::optional<std::string> marker;
    std::uint64_t age_ms;
    std::optional<std::uint32_t> pid;
    bool close;
    BgTaskStatus result;
    std::optional<std::int32_t> exit_code;
    std::optional<std::string> reason;
    bool write_killed_marker;
  };
  using S = BgTaskStatus;
  using M = BgTaskMode;
  // A live process with the recorded number is not enough to keep a record running, since the
  // system reuses pids. The row with this pid therefore expects Failed.
  const auto own_pid = static_cast<std::uint32_t>(::getpid());  // alive, but leads no session of its own
  // For pipes tasks the age is looked at before the marker, and the limit is strict: marker "0" at
  // 86'400'000 ms gives Completed with code 0, one millisecond more gives Killed. A pty record is
  // exempt: three days old with marker "2" it is Failed with code 2. A killing record takes its
  // end from the marker if there is one, and gets the recovery reason either way. Starting ignores
  // its marker. Text that is no marker, such as "soon", counts like a missing one.
  const Case cases[] = {
      {"running, marker 0", S::Running, M::Pipes, "0", 1000, std::nullopt, true, S::Completed, 0, std::nullopt, false},
      {"running, marker 3", S::Running, M::Pipes, "3\n", 1000, std::nullopt, true, S::Failed, 3, std::nullopt, false},
      {"running, marker killed", S::Running, M::Pipes, "killed", 1000, std::nullopt, true, S::Killed, std::nullopt,
       std::nullopt, false},
      {"24 h + 1 ms, marker 0", S::Running, M::Pipes, "0", kDayMs + 1, std::nullopt, true, S::Killed, std::nullopt,
       "orphaned (>24h)", true},
      {"24 h + 1 ms, no marker", S::Running, M::Pipes, std::nullopt, kDayMs + 1, std::nullopt, true, S::Killed,
       std::nullopt, "orphaned (>24h)", true},
      {"exactly 24 h: the marker decides", S::Running, M::Pipes, "0", kDayMs, std::nullopt, true, S::Completed, 0,
       std::nullopt, false},
      {"killing, marker 1", S::Killing, M::Pipes, "1", 1000, std::nullopt, true, S::Failed, 1,
       "recovered from inconsistent killing state on replay", false},
      {"killing, no marker", S::Killing, M::Pipes, std::nullopt, 1000, std::nullopt, true, S::Killed, std::nullopt,
       "recovered from inconsistent killing state on replay", true},
      {"no marker, no pid: stays", S::Running, M::Pipes, std::nullopt, 1000, std::nullopt, false, S::Running,
       std::nullopt, std::nullopt, false},
      {"unreadable marker, no pid: stays", S::Running, M::Pipes, "soon", 1000, std::nullopt, false, S::Running,
       std::nullopt, std::nullopt, false},
      {"no marker, a live stranger's pid", S::Running, M::Pipes, std::nullopt, 1000, own_pid, true, S::Failed,
       std::nullopt, "process exited without exit marker", false},
      {"no marker, pid 0", S::Running, M::Pipes, std::nullopt, 1000, 0u, true, S::Failed, std::nullopt,
       "process exited without exit marker", false},
      {"pty without marker", S::Running, M::Pty, std::nullopt, 1000, own_pid, true, S::Killed, std::nullopt,
       "pty_lost_on_bridge_restart", false},
      {"pty killing without marker", S::Killing, M::Pty, std::nullopt, 1000, std::nullopt, true, S::Killed,
       std::nullopt, "pty_lost_on_bridge_restart", false},
      {"pty with marker 2, however old", S::Running, M::Pty, "2", kDayMs * 3, std::nullopt, true, S::Failed, 2,
       std::nullopt, false},
      {"starting, whatever its marker", S::Starting, M::Pipes, "0", 1000, std::nullopt, true, S::Failed,
       std::nullopt, "spawn aborted", false},
      {"terminal stays", S::Completed, M::Pipes, "1", kDayMs * 3, std::nullopt, false, S::Completed, std::nullopt,
       std::nullopt, false},
  };
  // A fixed clock makes ages exact to the millisecond. Five days leave room for the oldest case: 5
  // - 3 = 2 days, so the unsigned subtraction below does not wrap.
  const std::uint64_t now = 5 * kDayMs;
  for (const auto& c : cases) {
    ReplayFixture f;
    PersistedTask t = f.record("bash-0000000a", c.status, c.mode);
    t.started_at = now - c.age_ms;
    t.child_pid = c.pid;
    // Without a marker in the case no file is made, which keeps "absent" apart from "present but
    // unreadable".
    if (c.marker) f.marker(t.task_id, *c.marker);
    const ReplayVerdict v = judge_replayed_record(t, f.paths(t.task_id), now);
    EXPECT_EQ(v.close, c.close) << c.name;
    EXPECT_EQ(v.write_killed_marker, c.write_killed_marker) << c.name;
    if (!c.close) continue;
    // The same `now` goes in as for the judging, so the end time and the duration can be compared
    // exactly: a task started at now - 1000 must show a duration of 1000.
    const PersistedTask closed = close_replayed_record(t, v.outcome, now);
    EXPECT_EQ(closed.status, c.result) << c.name;
    EXPECT_EQ(closed.exit_code, c.exit_code) << c.name;
    EXPECT_EQ(closed.status_reason, c.reason) << c.name;
    EXPECT_EQ(closed.finished_at, now) << c.name;
    EXPECT_EQ(closed.duration_ms, c.age_ms) << c.name;
    // A closed record must not keep its pid, which may later belong to an unrelated process.
    EXPECT_FALSE(closed.child_pid) << c.name;
  }
}

// Five records cover the ways through replay: a normal end, an end nobody awaits, an orphan with
// and one without a marker, and a task that stays running. Each is then checked on disk, in the
// queue and in the registry.
TEST(Replay, WritesQueuesAndRegistersWhatItJudged) {
  ReplayFixture f;
  auto put = [&](PersistedTask t, std::optional<std::string> marker) {
    f.put(t);
    if (marker) f.marker(t.task_id, *marker);
    return t;
  };
  put(f.record("bash-00000001", BgTaskStatus::Running), "0");
  // Its end is recorded like that of the first, but since nobody asked to be told, replay marks it
  // delivered at once and queues nothing.
  PersistedTask quiet = f.record("bash-00000002", BgTaskStatus::Running);
  quiet.notify_on_completion = false;
  put(quiet, "0");
  PersistedTask orphan = f.record("bash-00000003", BgTaskStatus::Running);
  // One minute past the limit. The clock can only add to that before replay reads it, so the
  // record is an orphan however slowly the test runs, and its marker "0" no longer counts.
  orphan.started_at = wall_clock::unix_millis() - kDayMs - 60'000;
  put(orphan, "0");
  PersistedTask orphan_no_marker = orphan;
  orphan_no_marker.task_id = "bash-00000004";
  put(orphan_no_marker, std::nullopt);
  // Neither a marker nor a pid: nothing proves that the task ended, so it must stay running.
  put(f.record("bash-00000005", BgTaskStatus::Running), std::nullopt);
  // Kept as bytes, so that even a rewrite with equal content but another layout would show.
  const std::string untouched = read_all(f.paths("bash-00000005").json);

  test::LogCapture logs("qor::bash_background=info");
  ASSERT_TRUE(f.replay());

  const PersistedTask done = f.on_disk("bash-00000001");
  EXPECT_EQ(done.status, BgTaskStatus::Completed);
  EXPECT_EQ(done.exit_code, 0);
  EXPECT_FALSE(done.status_reason);
  EXPECT_TRUE(done.finished_at);
  // Queued is not yet delivered: the flag stays false until the completion is acknowledged.
  EXPECT_FALSE(done.completion_delivered);
  EXPECT_TRUE(f.on_disk("bash-00000002").completion_delivered);
  EXPECT_EQ(f.on_disk("bash-00000003").status_reason, "orphaned (>24h)");
  // The verdict for an orphan asks for a killed marker even when one exists, but an existing
  // marker is kept as it is. Only the missing one, in the next check, is created.
  EXPECT_EQ(read_all(f.paths("bash-00000003").exit), "0");
  EXPECT_EQ(read_all(f.paths("bash-00000004").exit), "killed");
  EXPECT_EQ(read_all(f.paths("bash-00000005").json), untouched);

  // Completions of the closed tasks whose end somebody awaits, and no frame.
  EXPECT_EQ(f.queued(), (std::set<std::string>{"bash-00000001", "bash-00000003", "bash-00000004"}));
  // This includes the task that still counts as running. This process did not start any of them,
  // so each entry is registered with its child gone and no child handle.
  for (const char* id : {"bash-00000001", "bash-00000002", "bash-00000003", "bash-00000004", "bash-00000005"}) {
    auto task = f.registry->get(id);
    ASSERT_TRUE(task) << id;
    std::lock_guard lk(task->mu);
    EXPECT_TRUE(task->child_gone) << id;
    EXPECT_TRUE(std::holds_alternative<std::monostate>(task->child)) << id;
  }
  EXPECT_EQ(f.registry->get("bash-00000005")->metadata.status, BgTaskStatus::Running);
  EXPECT_FALSE(logs.any_contains("from disk fallback"));  // no database: the files, silently

  // A second replay leaves the registered entries, their files and their queue alone.
  auto first = f.registry->get("bash-00000001");
  // Acknowledges one completion, so that the second replay has something it could wrongly bring
  // back. The pointer comparison below shows that the entry was kept and not replaced by an equal
  // one.
  f.registry->ack_completions(std::nullopt, {"bash-00000001"});
  ASSERT_TRUE(f.replay());
  EXPECT_EQ(f.registry->get("bash-00000001"), first);
  EXPECT_EQ(f.queued(), (std::set<std::string>{"bash-00000003", "bash-00000004"}));
}

// The records of live tasks look just like leftovers on disk: running and without a marker. Replay
// must recognise them by their registry entries, or it would close them; a pty record would end as
// lost on bridge restart.
TEST(Replay, LeavesTheTasksThisBridgeRunsAlone) {
  ReplayFixture f;
  f.registry->set_harness(config::Harness::OpenCode);
  SpawnSettings settings;
  // The pseudo-terminal request of the second round is refused without this.
  settings.background_enabled = true;
  settings.project_root = f.proj;
  settings.storage_root = f.dir / "root";
  std::vector<std::shared_ptr<BgTask>> live;
  for (bool pty : {false, true}) {
    SpawnRequest r;
    r.session_id = f.session;
    r.command = "sleep 30";
    r.pty = pty;
    auto spawned = f.registry->spawn(r, settings);
    ASSERT_TRUE(spawned) << spawned.error().message;
    live.push_back(f.registry->get(spawned->task_id));
  }
  // The registry stores its tasks below the storage root in a directory named after the harness.
  // The fixture's `base` has to follow, or replay would look at an empty store and the test would
  // prove nothing.
  f.base = f.dir / "root" / "opencode";
  ASSERT_TRUE(f.replay(f.proj));
  ASSERT_TRUE(f.replay());
  for (const auto& task : live) {
    EXPECT_EQ(f.registry->get(task->task_id), task);
    EXPECT_EQ(f.on_disk(task->task_id).status, BgTaskStatus::Running);
    std::lock_guard lk(task->mu);
    // An entry that replay had put in place would hold no child. The lock ends with each round,
    // before the tasks are killed below.
    EXPECT_FALSE(std::holds_alternative<std::monostate>(task->child));
  }
  for (const auto& task : live) (void)f.registry->kill_task(task->task_id, f.session, KillReason::Killed);
}

// Three fixtures share one database and one session name, but each has its own registry and store:
// first an empty table, then a table with a row, then no table at all.
TEST(ReplaySources, RowsFirstThenTheFiles) {
  ReplayFixture f;
  f.registry->set_harness(config::Harness::OpenCode);
  auto handle = db::open_shared(f.dir / "dbroot");
  ASSERT_TRUE(handle);
  f.registry->set_db(handle);
  // Only a file: the table has no row of the session.
  f.put(f.record("bash-0000000f", BgTaskStatus::Completed));
  {
    // The inner block ends this capture before the later one starts.
    test::LogCapture logs("qor::bash_background=info");
    ASSERT_TRUE(f.replay());
    EXPECT_TRUE(f.registry->get("bash-0000000f"));
    EXPECT_TRUE(logs.any_contains("bash task replay: 0 in DB for session ses_r, 1 from disk fallback")) ;
  }
  // A row of the session: the files are not read.
  ReplayFixture g;
  g.registry->set_harness(config::Harness::OpenCode);
  g.registry->set_db(handle);
  // Marks the once-only clean-up as done, so that this replay tests nothing but the choice of the
  // source.
  g.registry->persisted_gc_done = true;
  const PersistedTask row = g.record("bash-000000aa", BgTaskStatus::Completed);
  // The database lock is a temporary that is released at the end of this statement, before replay
  // needs the database itself.
  ASSERT_TRUE(upsert_task_row(handle->lock()->conn(), "opencode", g.paths(row.task_id), row));
  // Valid and of the same session, so it would be registered if the files were read. One row is
  // enough to rule them out.
  g.put(g.record("bash-000000bb", BgTaskStatus::Completed));
  ASSERT_TRUE(g.replay());
  EXPECT_TRUE(g.registry->get("bash-000000aa"));
  EXPECT_FALSE(g.registry->get("bash-000000bb"));
  // A database that fails: the warning, then the files.
  ASSERT_TRUE(handle->lock()->conn().execute("DROP TABLE bash_tasks"));
  ReplayFixture h;
  h.registry->set_harness(config::Harness::OpenCode);
  h.registry->set_db(handle);
  h.put(h.record("bash-000000cc", BgTaskStatus::Completed));
  test::LogCapture logs("qor::bash_background=info");
  ASSERT_TRUE(h.replay());
  EXPECT_TRUE(h.registry->get("bash-000000cc"));
  EXPECT_TRUE(logs.any_contains("bash task replay DB lookup failed for session ses_r; falling back to disk: "));
}

// The records are in the starting state because replay closes such a record whatever its marker or
// age. Touching one therefore leaves a trace on disk, "spawn aborted", and an unchanged file shows
// that it was passed over.
TEST(ReplaySources, AProjectRootSelectsItsOwnRecordsOnly) {
  ReplayFixture f;
  // The directory exists, so the mismatch comes from the root being another one and not from a
  // path that cannot be resolved.
  fs::create_directories(f.dir / "other");
  PersistedTask none = f.record("bash-00000001", BgTaskStatus::Starting);
  // A record without a root matches no given root, so it is left for a replay that asks for none.
  none.project_root.reset();
  PersistedTask other = f.record("bash-00000002", BgTaskStatus::Starting);
  other.project_root = f.dir / "other";
  PersistedTask dotted = f.record("bash-00000003", BgTaskStatus::Starting);
  // The same directory spelled with "/./" at its end: roots are compared as places and not as
  // text.
  dotted.project_root = fs::path(f.proj.native() + "/./");
  PersistedTask foreign = f.record("bash-00000004", BgTaskStatus::Starting);
  // `put` still files it in the directory of the fixture's session. The session inside the record
  // must be checked too, not just the place where it was found.
  foreign.session_id = "ses_other";
  // Roots alternate from record to record: each record is judged by its own.
  PersistedTask other_again = other;
  other_again.task_id = "bash-00000005";
  PersistedTask own = f.record("bash-00000006", BgTaskStatus::Starting);
  for (const auto& t : {none, other, dotted, foreign, other_again, own}) f.put(t);
  const std::string before = read_all(f.paths("bash-00000001").json);
  ASSERT_TRUE(f.replay(f.proj));
  EXPECT_FALSE(f.registry->get("bash-00000001"));
  EXPECT_FALSE(f.registry->get("bash-00000002"));
  EXPECT_FALSE(f.registry->get("bash-00000004"));
  EXPECT_FALSE(f.registry->get("bash-00000005"));
  EXPECT_TRUE(f.registry->get("bash-00000006"));
  EXPECT_EQ(read_all(f.paths("bash-00000001").json), before);
  EXPECT_EQ(f.on_disk("bash-00000002").status, BgTaskStatus::Starting);
  ASSERT_TRUE(f.registry->get("bash-00000003"));
  EXPECT_EQ(f.on_disk("bash-00000003").status_reason, "spawn aborted");
  EXPECT_TRUE(same_project_root(fs::path(f.proj.native() + "/"), f.proj));
  EXPECT_FALSE(same_project_root(f.dir / "other", f.proj));
}

// Sets the access and the modification time to `secs` before `now`. It must follow the last write
// to the file, which would reset the modification time.
void set_age(const fs::path& p, std::chrono::system_clock::time_point now, std::uint64_t secs) {
  const auto at = now - std::chrono::seconds(secs);
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
  // Splits the nanoseconds into whole seconds and a rest: 5'000'000'007 becomes {5, 7}. Keeping
  // the rest makes an age exact, which the tests one second around a limit rely on.
  const timespec times[2] = {{ns / 1'000'000'000, ns % 1'000'000'000}, {ns / 1'000'000'000, ns % 1'000'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// A delivered bundle goes at 86'400 s, one day, and a quarantine entry at 2'592'000 s, thirty
// days. Both limits are inclusive: one second less keeps the file.
TEST(ReplayCollection, AgesOfBundlesAndQuarantineEntries) {
  ReplayFixture f;
  // One instant serves both for setting the ages and for collecting, so time spent in between
  // cannot push the entry at 86'399 s over the limit.
  const auto now = std::chrono::system_clock::now();
  auto delivered = [&](std::string id, std::uint64_t age) {
    PersistedTask t = f.record(std::move(id), BgTaskStatus::Completed);
    t.completion_delivered = true;
    f.put(t);
    // Only the record is aged, after this write. The output file stays young and must still go
    // with its bundle, so the age of the record decides for all of it.
    put_text(f.paths(t.task_id).stdout, "out");
    set_age(f.paths(t.task_id).json, now, age);
  };
  delivered("bash-00000001", 86'399);
  delivered("bash-00000002", 86'400);
  // More than two days old but not delivered: age alone must not remove an end that nobody has
  // heard of yet.
  PersistedTask undelivered = f.record("bash-00000003", BgTaskStatus::Completed);
  f.put(undelivered);
  set_age(f.paths("bash-00000003").json, now, 200'000);
  const fs::path q = f.base / "bash-tasks-quarantine" / "somedir";
  put_text(q / "young.json.corrupt-1", "x");
  put_text(q / "old.json.corrupt-1", "x");
  set_age(q / "young.json.corrupt-1", now, 2'591'999);
  set_age(q / "old.json.corrupt-1", now, 2'592'000);
  // Holds a single entry, so collecting that entry empties the directory, which is then removed as
  // well. `somedir` stays because of its young entry.
  const fs::path lone = f.base / "bash-tasks-quarantine" / "lonedir";
  put_text(lone / "gone.invalid.1.json", "x");
  set_age(lone / "gone.invalid.1.json", now, 3'000'000);

  ASSERT_TRUE(collect_persisted_garbage(f.base, now));
  EXPECT_TRUE(fs::exists(f.paths("bash-00000001").json));
  EXPECT_FALSE(fs::exists(f.paths("bash-00000002").json));
  EXPECT_FALSE(fs::exists(f.paths("bash-00000002").stdout));
  EXPECT_TRUE(fs::exists(f.paths("bash-00000003").json));
  EXPECT_TRUE(fs::exists(q / "young.json.corrupt-1"));
  EXPECT_FALSE(fs::exists(q / "old.json.corrupt-1"));
  EXPECT_FALSE(fs::exists(lone));

  // Only the first replay of a process collects.
  set_age(f.paths("bash-00000001").json, std::chrono::system_clock::now(), 10);
  // The direct call above was given no registry, so this is still the registry's first replay. It
  // collects, but finds the bundle only ten seconds old.
  ASSERT_TRUE(f.replay());
  // Now past the one-day limit: a second collection would remove the bundle, so its survival shows
  // that none ran.
  set_age(f.paths("bash-00000001").json, std::chrono::system_clock::now(), 90'000);
  ASSERT_TRUE(f.replay());
  EXPECT_TRUE(fs::exists(f.paths("bash-00000001").json));
}

// The quarantine's entries of one session directory, by name.
std::set<std::string> quarantined(const fs::path& base, const fs::path& session_dir) {
  std::set<std::string> names;
  std::error_code ec;
  // With the error code a missing quarantine directory yields no entries instead of an exception,
  // and the result is an empty set. The quarantine reuses the last part of the session directory's
  // path.
  for (const auto& e : fs::directory_iterator(base / "bash-tasks-quarantine" / session_dir.filename(), ec))
    names.insert(e.path().filename().native());
  return names;
}

// Replaces the digits of the seconds stamp, which the wall clock decides, by "S".
std::set<std::string> without_secs(const std::set<std::string>& names, std::uint64_t from, std::uint64_t to) {
  std::set<std::string> out;
  for (std::string n : names) {
    // The clock may move to the next second during a replay, so each second from before to after
    // it is tried. With the range 100 to 101, "x.invalid.101.json" becomes "x.invalid.S.json". A
    // stamp outside the range keeps its digits and fails the comparison.
    for (std::uint64_t s = from; s <= to; ++s)
      if (auto at = n.find(std::to_string(s)); at != std::string::npos) n.replace(at, std::to_string(s).size(), "S");
    out.insert(n);
  }
  return out;
}

TEST(ReplayQuarantine, UnreadableRecordsMoveWithTheirSiblings) {
  ReplayFixture f;
  const TaskPaths bad = f.paths("bash-0000000b");
  put_text(bad.json, "{not json");
  put_text(bad.stdout, "o");
  put_text(bad.stderr, "e");
  // Taken before the replay, and `to` after it, so that the stamp must lie between them.
  const std::uint64_t from = wall_clock::unix_millis() / 1000;
  test::LogCapture logs("qor::bash_background=warn");
  ASSERT_TRUE(f.replay());
  const std::uint64_t to = wall_clock::unix_millis() / 1000;
  EXPECT_EQ(without_secs(quarantined(f.base, bad.dir), from, to),
            (std::set<std::string>{"bash-0000000b.invalid.S.json", "bash-0000000b.invalid.S.stdout",
                                   "bash-0000000b.invalid.S.stderr"}));
  EXPECT_FALSE(fs::exists(bad.dir));  // nothing else was left in it
  // Exactly 0700: nobody but the owner may look into the quarantine. The mask drops the special
  // bits, such as set-group-id, from the comparison.
  EXPECT_EQ(fs::status(f.base / "bash-tasks-quarantine" / bad.dir.filename()).permissions() & fs::perms::all,
            fs::perms::owner_all);
  EXPECT_TRUE(logs.any_contains("quarantining invalid background task metadata " + bad.json.native() +
                                " during replay: "));

  // The collection meets an old one first: its corrupt name.
  ReplayFixture g;
  // The record is well-formed JSON with a schema version that the reader does not accept, and old
  // enough for the clean-up, which runs before the records are loaded.
  const TaskPaths old = g.paths("bash-0000000c");
  PersistedTask v9 = g.record("bash-0000000c", BgTaskStatus::Completed);
  g.put(v9);
  std::string text = read_all(old.json);
  // Without this check a changed layout of the record would make the replacement below throw. The
  // 19 is the length of the searched text.
  ASSERT_NE(text.find("\"schema_version\": 4"), std::string::npos);
  text.replace(text.find("\"schema_version\": 4"), 19, "\"schema_version\": 9");
  put_text(old.json, text);
  put_text(old.exit, "0");
  // Must come after `put_text`, which makes the file new again; 100'000 s is past the one-day
  // limit of 86'400 s.
  set_age(old.json, std::chrono::system_clock::now(), 100'000);
  ASSERT_TRUE(g.replay());
  // This replay ran after `to` was taken, so the range gets five more seconds.
  EXPECT_EQ(without_secs(quarantined(g.base, old.dir), from, to + 5),
            (std::set<std::string>{"bash-0000000c.json.corrupt-S", "bash-0000000c.exit.corrupt-S"}));
}

// A corrupt entry gets its stamp after the whole name, an invalid one between stem and extension.
// A name that is only a dot and letters, like ".json", has no extension for the filesystem
// library, so its stamp also goes to the end.
TEST(ReplayQuarantine, EntryNames) {
  const struct {
    std::string_view name;
    QuarantineKind kind;
    std::string_view expect;
  } cases[] = {
      {"bash-1.json", QuarantineKind::Corrupt, "bash-1.json.corrupt-7"},
      {"bash-1.exit", QuarantineKind::Corrupt, "bash-1.exit.corrupt-7"},
      {"bash-1.json", QuarantineKind::Invalid, "bash-1.invalid.7.json"},
      {"noext", QuarantineKind::Invalid, "noext.invalid.7"},
      {".json", QuarantineKind::Invalid, ".json.invalid.7"},
  };
  for (const auto& c : cases) EXPECT_EQ(quarantine_entry_name(c.name, 7, c.kind), c.expect) << c.name;
  // The siblings come from the record's own path by changing its extension. The record itself is
  // not among them, and the comparison includes the order.
  EXPECT_EQ(task_sibling_paths("/d/t.json"),
            (std::vector<fs::path>{"/d/t.stdout", "/d/t.stderr", "/d/t.exit", "/d/t.pty", "/d/t.ps1", "/d/t.bat",
                                   "/d/t.sh"}));
}

TEST(ReplayIds, OnlyPlainFileNamesBecomePaths) {
  // "..." is an ordinary file name; only one or two dots have a meaning in a path.
  for (std::string_view id : {"bash-0000abcd", "a.b", "..."}) EXPECT_TRUE(is_plain_task_id(id)) << id;
  // The last id is given with its length, because a plain string literal would end at the zero
  // byte and be tested as "a".
  for (std::string_view id : {std::string_view(), std::string_view("."), std::string_view(".."), std::string_view("a/b"),
                              std::string_view("../x"), std::string_view("/abs"), std::string_view("a\0b", 3)})
    EXPECT_FALSE(is_plain_task_id(id)) << id;

  // A planted record whose id climbs out: quarantined, and what it names stays.
  ReplayFixture f;
  // A session directory lies two levels below `base`, so "../../victim-home/victim" seen from
  // there names exactly these files.
  const fs::path victim_dir = f.base / "victim-home";
  put_text(victim_dir / "victim.json", "keep");
  put_text(victim_dir / "victim.exit", "keep");
  PersistedTask planted = f.record("../../victim-home/victim", BgTaskStatus::Completed);
  // Delivered and, below, old: everything the clean-up needs to delete a bundle. If it built paths
  // from the id inside the record, the victim's files would go.
  planted.completion_delivered = true;
  const TaskPaths at = f.paths("bash-0000000e");
  ASSERT_TRUE(write_task_json(at.json, planted));
  set_age(at.json, std::chrono::system_clock::now(), 100'000);  // the collection meets it too
  ASSERT_TRUE(f.replay());
  EXPECT_EQ(read_all(victim_dir / "victim.json"), "keep");
  EXPECT_EQ(read_all(victim_dir / "victim.exit"), "keep");
  EXPECT_FALSE(fs::exists(at.json));
  // One entry, the planted record itself. The victim's exit file was not taken along as a sibling.
  EXPECT_EQ(quarantined(f.base, at.dir).size(), 1u);
  EXPECT_FALSE(f.registry->get("../../victim-home/victim"));
  // The lookup by id must refuse such names as well, since it also searches the store on disk.
  for (std::string_view id : {"../x", "a/b", ".."})
    EXPECT_FALSE(find_task_relaxed(*f.registry, id, f.proj, f.base)) << id;
}

}  // namespace
}  // namespace qor::bash_background
