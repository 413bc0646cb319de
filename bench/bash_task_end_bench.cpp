// How background tasks end, in process, each beside its floor in the same run:
//   KillGroup200   a 200-process group that leaves on SIGTERM, ended by
//                  process::terminate_process_group in group mode, beside `kill -TERM -- -G` and a
//                  null signal to the group every 1 ms until it is gone. Both reap the same way:
//                  this process is the group's subreaper, and each poll reaps what has exited
//                  (where no init reaps orphans, unreaped zombies would keep a group forever).
//                  Counters: ours_ms, peer_ms, ratio, and over_ms (ours - floor; the bar is one
//                  50 ms poll step).
//   Upsert         one task row upserted (upsert_task_row, project key included) beside one bare
//                  `git rev-list --max-parents=0 HEAD` plus one bare SQLite upsert of the same 19
//                  values. Counters as above.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bash_background/task_table.h"
#include "db/state_db.h"
#include "storage/project_key.h"
#include "support/process.h"

// Times two operations against a hand-written minimum. Each benchmark loop runs the library call,
// then its floor, and adds each span to its own total, so both see the same machine state; setup
// stays outside those spans. The results to read are therefore the counters worked out after the
// loop, since the framework's own time also covers both halves and, for the groups, their
// start-up. Processes for both benchmarks come from one spawn helper, and the group benchmark
// depends on reaping between polls.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace qor;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// Starts a program found through PATH, with stdin from /dev/null and stdout to `out`, or to
// /dev/null when `out` is negative. The caller must reap the returned pid.
pid_t spawn(const std::vector<std::string>& args, bool new_session, int out = -1) {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (out >= 0) {
    posix_spawn_file_actions_adddup2(&fa, out, 1);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  }
  // A new session makes the child leader of its own process group, so the returned pid is also the
  // group id that `kill(-pid)` needs.
  if (new_session) posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  // argv needs mutable, null-terminated strings, so the pointers go into this copy, which must not
  // change before the spawn.
  std::vector<std::string> store = args;
  std::vector<char*> argv;
  for (auto& a : store) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, store[0].c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw std::runtime_error("posix_spawn " + store[0]);
  return pid;
}

// Collects every child that has already exited, without blocking: waitpid gives 0 when the
// remaining children still run and -1 when there are none, and both end the loop. It takes any
// child's status, so don't call it while other code still has to wait for a particular pid.
void reap_all() {
  int status = 0;
  while (::waitpid(-1, &status, WNOHANG) > 0) {
  }
}

// A group of 200: the leader and 199 sleeps, all leaving on SIGTERM; returns once all run.
pid_t start_group() {
  int ready[2];
  if (::pipe(ready) != 0) throw std::runtime_error("pipe");
  // The echo comes after the loop has forked all 199 sleeps, and `wait` keeps the leader alive
  // until the signal.
  const pid_t pid = spawn({"sh", "-c", "for i in $(seq 199); do sleep 300 & done; echo ready; wait"}, true, ready[1]);
  ::close(ready[1]);
  char c;
  // One byte is enough to know the loop is done; a negative result, such as an interrupted read,
  // is retried.
  while (::read(ready[0], &c, 1) < 0) {
  }
  ::close(ready[0]);
  return pid;
}

void KillGroup200(benchmark::State& state) {
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  double ours = 0, floor = 0;
  std::size_t n = 0;
  for (auto _ : state) {
    pid_t g = start_group();
    auto t0 = Clock::now();
    process::terminate_process_group(g, [] { reap_all(); return false; }, process::GroupWait::Group);
    ours += ms_since(t0);
    // Clears what is left of the first group before the second starts, outside both timed spans.
    reap_all();

    g = start_group();
    t0 = Clock::now();
    ::kill(-g, SIGTERM);
    while (true) {
      reap_all();
      // Signal 0 delivers nothing and only tests whether the group exists. Zombies still count as
      // members, so the reaping has to come first in each round.
      if (::kill(-g, 0) != 0 && errno == ESRCH) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    floor += ms_since(t0);
    ++n;
  }
  state.counters["ours_ms"] = ours / static_cast<double>(n);
  state.counters["peer_ms"] = floor / static_cast<double>(n);
  state.counters["ratio"] = ours / floor;
  // With totals of 600 ms and 100 ms over 10 iterations, ours_ms is 60, peer_ms 10, ratio 6 and
  // over_ms 50.
  state.counters["over_ms"] = (ours - floor) / static_cast<double>(n);
}
BENCHMARK(KillGroup200)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

fs::path make_repo() {
  // mkdtemp writes the final name over the X's in place, so the template must be a mutable string.
  std::string tmpl = (fs::temp_directory_path() / "qor-task-end-XXXXXX").string();
  const fs::path dir = ::mkdtemp(tmpl.data());
  const std::string q = dir.native();
  // The identity is passed on the command line so the commit needs no user git configuration. The
  // single empty commit gives `rev-list --max-parents=0` exactly one root to find.
  if (std::system(("git -C " + q + " init -q && git -C " + q + " -c user.email=b@b -c user.name=b commit -q " +
                   "--allow-empty -m root").c_str()) != 0)
    throw std::runtime_error("git init");
  return dir;
}

void Upsert(benchmark::State& state) {
  const fs::path repo = make_repo();
  auto conn = db::open_state_db(repo / "store" / "qor.db");
  if (!conn) throw std::runtime_error(conn.error().message());
  const bash_background::TaskPaths paths = bash_background::task_file_paths(repo / "store", "ses_a", "bash-00000001");
  auto record = bash_background::PersistedTask::create("bash-00000001", "ses_a", "make -j4", repo, repo, 1000,
                                                        true, true);
  record.status = bash_background::BgTaskStatus::Running;
  record.child_pid = 4242;
  record.pgid = 4242;
  // Built once before the loop, so the floor binds a ready string and doesn't pay for making the
  // JSON.
  const std::string metadata = *bash_background::task_json_text(record, false);
  // Prepared once and rerun, so the floor leaves out parsing the SQL.
  auto bare = conn->prepare(
      "INSERT INTO bash_tasks (harness, session_id, task_id, project_key, command, cwd, status, exit_code, pid, "
      "pgid, started_at, completed_at, stdout_path, stderr_path, compressed, timeout_ms, completion_delivered, "
      "output_bytes, metadata) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, "
      "?17, ?18, ?19) ON CONFLICT(harness, session_id, task_id) DO UPDATE SET project_key = excluded.project_key, "
      "command = excluded.command, cwd = excluded.cwd, status = excluded.status, exit_code = excluded.exit_code, "
      "pid = excluded.pid, pgid = excluded.pgid, started_at = excluded.started_at, completed_at = "
      "excluded.completed_at, stdout_path = excluded.stdout_path, stderr_path = excluded.stderr_path, compressed = "
      "excluded.compressed, timeout_ms = excluded.timeout_ms, completion_delivered = excluded.completion_delivered, "
      "output_bytes = excluded.output_bytes, metadata = excluded.metadata");
  if (!bare) throw std::runtime_error(bare.error().message);
  // The parameters below hold views into these strings, which must therefore outlive every run of
  // the statement.
  const std::string out = paths.stdout.native(), err = paths.stderr.native(), cwd = repo.native();
  // Order follows ?1 to ?19; the nulls are exit_code, completed_at and output_bytes. Session and
  // task ids differ from the record's, so the bare statement writes its own row.
  const db::Param params[] = {std::string_view("opencode"), std::string_view("ses_b"), std::string_view("bash-1"),
                              std::string_view("0123456789abcdef"), std::string_view("make -j4"),
                              std::string_view(cwd), std::string_view("running"), nullptr, std::int64_t{4242},
                              std::int64_t{4242}, std::int64_t{1000}, nullptr, std::string_view(out),
                              std::string_view(err), std::int64_t{1}, std::int64_t{1000}, std::int64_t{0}, nullptr,
                              std::string_view(metadata)};
  storage::forget_project_keys();
  double ours = 0, floor = 0;
  std::size_t n = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    if (!bash_background::upsert_task_row(*conn, "opencode", paths, record)) throw std::runtime_error("upsert");
    ours += ms_since(t0);

    t0 = Clock::now();
    // The wait for exit is inside the span, so the floor carries git's whole start and run.
    const pid_t git = spawn({"git", "-C", repo.native(), "rev-list", "--max-parents=0", "HEAD"}, false);
    int status = 0;
    ::waitpid(git, &status, 0);
    if (!bare->run(params)) throw std::runtime_error("bare upsert");
    floor += ms_since(t0);
    ++n;
  }
  state.counters["ours_ms"] = ours / static_cast<double>(n);
  state.counters["peer_ms"] = floor / static_cast<double>(n);
  state.counters["ratio"] = ours / floor;
  fs::remove_all(repo);
}
// The bare statement inserts its row in the first iteration and updates that row in the other 199.
BENCHMARK(Upsert)->Iterations(200)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
