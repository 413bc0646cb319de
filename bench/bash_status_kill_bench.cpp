// Looking at and ending background tasks through the real binary, each beside its floor in the same
// run:
//   KillGroup100       bash_kill of a task whose group holds 100 sleeping processes (the shell and
//                      99 sleeps), from the request until its answer, after which none of them may
//                      still run; beside a group of the same shape the benchmark starts itself, ended
//                      with kill(-pgid, SIGTERM) and a look every 1 ms at its 100 members (listed
//                      before the kill) until none runs; a zombie counts as gone, as for the
//                      bridge. This process is the subreaper of both groups and reaps at every
//                      poll, since no init may reap orphans here. Counters: ours_ms, floor_ms, ratio.
//   KillWatchedYes     bash_kill of a task running `yes` with an output watch that never matches, 2 s
//                      after its start (its capture then holds gigabytes), from the request until
//                      its answer; beside `yes` the benchmark starts itself in its own group, for
//                      the same time (its output read into /dev/null by a `cat` of the group, so
//                      that it never fills the disk), ended with kill(-pgid, SIGTERM) and waited
//                      for. Counters: ours_ms, floor_ms, ratio.
//   KillEightWatchedYes eight tasks running `yes`, each with an output watch that never matches,
//                      2 s after their start: a bash_status of each, then a bash_kill of each in
//                      turn, every one from the request until its answer; beside eight `yes` the
//                      benchmark starts itself in groups of their own for the same time (into
//                      /dev/null, as above), each ended with kill(-pgid, SIGTERM) and waited for.
//                      Counters: ours_ms and floor_ms (mean kill), ratio, kill_max_ms, status_max_ms,
//                      capture_max_mb (the most disk one capture file used just before the
//                      kills). The next round starts once the killed tasks' captures are cut to
//                      their bound, so that no round writes on over the last one's leftovers.
//   Status100M         bash_status of a running task whose stdout holds 100 MiB, beside a ping round
//                      trip. Counters as above.
//   StatusAfterRestart a bridge restarted over a session of 2,000 finished, persisted tasks: its
//                      configure and its first bash_status (when the session is replayed), then a
//                      second bash_status. Reported only: configure_ms, first_status_ms,
//                      second_status_ms.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_bridge.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using qor::bench::ChildBridge;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

fs::path scratch(const char* name) {
  fs::path dir =
      fs::temp_directory_path() / (std::string("qor-steering-bench-") + name + "-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "proj");
  return dir;
}

struct Configured {
  ChildBridge bridge;
  double configure_ms = 0;
  explicit Configured(const fs::path& dir) {
    const auto t0 = Clock::now();
    bridge.send("{\"id\":\"c\",\"command\":\"configure\",\"harness\":\"opencode\",\"project_root\":\"" +
                (dir / "proj").string() + "\",\"storage_dir\":\"" + (dir / "store").string() +
                "\",\"experimental_bash_background\":true,\"max_background_bash_tasks\":1000000}\n");
    expect(answer());
    configure_ms = ms_since(t0);
  }
  // The next response (frames are skipped).
  std::string answer() {
    for (;;) {
      std::string line = bridge.read_line();
      if (line.find("\"id\":") != std::string::npos) return line;
    }
  }
  static std::string expect(std::string line) {
    if (line.find("\"success\":true") == std::string::npos) throw std::runtime_error("request failed: " + line);
    return line;
  }
  std::string bash(const std::string& command) {
    bridge.send("{\"id\":\"b\",\"command\":\"bash\",\"params\":{\"command\":\"" + command +
                "\",\"background\":true}}\n");
    const std::string line = expect(answer());
    // Earlier tasks' completions may ride along before it; the answer's own id comes last.
    const auto at = line.rfind("\"task_id\":\"") + 11;
    return line.substr(at, line.find('"', at) - at);
  }
  std::string request(const std::string& command, const std::string& task_id) {
    bridge.send("{\"id\":\"r\",\"command\":\"" + command + "\",\"params\":{\"task_id\":\"" + task_id + "\"}}\n");
    return expect(answer());
  }
};

fs::path only_session_dir(const fs::path& store) {
  for (const auto& e : fs::directory_iterator(store / "opencode" / "bash-tasks")) return e.path();
  throw std::runtime_error("no session directory");
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The group a task's record names.
pid_t recorded_pgid(const fs::path& record) {
  const std::string text = read_file(record);
  constexpr std::string_view key = "\"pgid\": ";
  const auto at = text.find(key);
  if (at == std::string::npos) throw std::runtime_error("no pgid in " + record.native());
  return static_cast<pid_t>(std::atoi(text.c_str() + at + key.size()));
}

// The bytes a file holds on disk: a live capture is cut by punching holes, so its size says little.
std::uint64_t disk_use(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_blocks) * 512 : 0;
}

void wait_until(const std::function<bool()>& done) {
  while (!done()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

void reap_all() {
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

// The state letter of a process; 'X' when it is gone.
char process_state(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? 'X' : stat[close + 2];
}

// The members of a group that still run (zombies do not count).
std::vector<pid_t> running_members(pid_t pgid) {
  std::vector<pid_t> out;
  if (::kill(-pgid, 0) != 0 && errno == ESRCH) return out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().native();
    if (name.empty() || name[0] < '1' || name[0] > '9') continue;
    const std::string stat = read_file(e.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) continue;
    const char state = stat[close + 2];
    const char* rest = stat.c_str() + close + 4;  // ppid
    char* end = nullptr;
    std::strtol(rest, &end, 10);
    if (std::atoi(end) == pgid && state != 'Z' && state != 'X') out.push_back(std::atoi(name.c_str()));
  }
  return out;
}

// The shape of the task's group: the shell and 99 sleeps, all leaving on SIGTERM.
constexpr const char* kGroup = "for i in $(seq 99); do sleep 300 & done; echo ready; wait";

// Both groups are killed once their sleeps have left the shell's fork for sleep itself: a signal
// cannot end a process midway through its exec, and a busy machine may lag behind "ready".
void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(500)); }

pid_t start_floor_group() {
  int ready[2];
  if (::pipe(ready) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, ready[1], 1);
  posix_spawn_file_actions_addclose(&fa, ready[0]);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  std::string sh = "/bin/sh", c = "-c", script = kGroup;
  char* argv[] = {sh.data(), c.data(), script.data(), nullptr};
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, sh.c_str(), &fa, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(ready[1]);
  if (rc != 0) throw std::runtime_error("posix_spawn");
  char ch;
  while (::read(ready[0], &ch, 1) < 0) {
  }
  ::close(ready[0]);
  return pid;
}

void KillGroup100(benchmark::State& state) {
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  const fs::path dir = scratch("kill");
  Configured qor(dir);
  double ours = 0, floor = 0;
  std::size_t n = 0;
  for (auto _ : state) {
    const std::string id = qor.bash(kGroup);
    const fs::path session = only_session_dir(dir / "store");
    wait_until([&] { return read_file(session / (id + ".stdout")).find("ready") != std::string::npos; });
    const pid_t pgid = recorded_pgid(session / (id + ".json"));
    settle();
    if (const auto n = running_members(pgid).size(); n < 100)
      throw std::runtime_error("the task's group runs " + std::to_string(n) + " processes");
    auto t0 = Clock::now();
    const std::string answer = qor.request("bash_kill", id);
    ours += ms_since(t0);
    if (answer.find("\"status\":\"killed\"") == std::string::npos) throw std::runtime_error("not killed: " + answer);
    if (!running_members(pgid).empty()) throw std::runtime_error("the task's group outlived its kill");
    reap_all();

    // The floor knows its members beforehand and watches only them, as the bridge cannot.
    const pid_t g = start_floor_group();
    std::vector<pid_t> members = running_members(g);
    if (members.size() != 100) throw std::runtime_error("the floor's group is not 100 processes");
    settle();
    t0 = Clock::now();
    ::kill(-g, SIGTERM);
    while (true) {
      reap_all();
      std::erase_if(members, [](pid_t pid) { const char s = process_state(pid); return s == 'Z' || s == 'X'; });
      if (members.empty()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    floor += ms_since(t0);
    reap_all();
    ++n;
  }
  state.counters["ours_ms"] = ours / static_cast<double>(n);
  state.counters["floor_ms"] = floor / static_cast<double>(n);
  state.counters["ratio"] = ours / floor;
  fs::remove_all(dir);
}
BENCHMARK(KillGroup100)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

// `yes` in a group of its own, its output read by a `cat` of the group into /dev/null: a writer as
// fast as the tasks' that never touches the disk. Written to a file, eight of them filled a disk
// before their kill (each wrote gigabytes a second, faster than emptying the files could give the
// space back).
pid_t start_floor_yes() {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  std::string sh = "/bin/sh", c = "-c", script = "yes | cat > /dev/null";
  char* argv[] = {sh.data(), c.data(), script.data(), nullptr};
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, sh.c_str(), &fa, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw std::runtime_error("posix_spawn");
  return pid;
}

void KillWatchedYes(benchmark::State& state) {
  const fs::path dir = scratch("yes");
  Configured qor(dir);
  constexpr auto kRun = std::chrono::seconds(2);
  double ours = 0, floor = 0;
  std::size_t n = 0;
  for (auto _ : state) {
    const std::string id = qor.bash("yes");
    qor.bridge.send("{\"id\":\"n\",\"command\":\"bash_notify\",\"params\":{\"task_id\":\"" + id +
                    "\",\"pattern\":\"NEVER\"}}\n");
    Configured::expect(qor.answer());
    std::this_thread::sleep_for(kRun);
    auto t0 = Clock::now();
    const std::string answer = qor.request("bash_kill", id);
    ours += ms_since(t0);
    if (answer.find("\"status\":\"killed\"") == std::string::npos) throw std::runtime_error("not killed: " + answer);

    const pid_t g = start_floor_yes();
    std::this_thread::sleep_for(kRun);
    t0 = Clock::now();
    ::kill(-g, SIGTERM);
    ::waitpid(g, nullptr, 0);
    floor += ms_since(t0);
    ++n;
  }
  state.counters["ours_ms"] = ours / static_cast<double>(n);
  state.counters["floor_ms"] = floor / static_cast<double>(n);
  state.counters["ratio"] = ours / floor;
  fs::remove_all(dir);
}
BENCHMARK(KillWatchedYes)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void KillEightWatchedYes(benchmark::State& state) {
  const fs::path dir = scratch("yes8");
  Configured qor(dir);
  constexpr auto kRun = std::chrono::seconds(2);
  constexpr int kTasks = 8;
  double ours = 0, floor = 0, kill_max = 0, status_max = 0, capture_max = 0;
  std::size_t n = 0;
  for (auto _ : state) {
    std::vector<std::string> ids;
    for (int i = 0; i < kTasks; ++i) {
      ids.push_back(qor.bash("yes"));
      qor.bridge.send("{\"id\":\"n\",\"command\":\"bash_notify\",\"params\":{\"task_id\":\"" + ids.back() +
                      "\",\"pattern\":\"NEVER\"}}\n");
      Configured::expect(qor.answer());
    }
    std::this_thread::sleep_for(kRun);
    const fs::path session = only_session_dir(dir / "store");
    for (const auto& id : ids) {
      capture_max = std::max(capture_max, static_cast<double>(disk_use(session / (id + ".stdout"))) / 1e6);
    }
    for (const auto& id : ids) {
      const auto t0 = Clock::now();
      if (qor.request("bash_status", id).find("\"status\":\"running\"") == std::string::npos)
        throw std::runtime_error("the task is not running");
      status_max = std::max(status_max, ms_since(t0));
    }
    for (const auto& id : ids) {
      const auto t0 = Clock::now();
      const std::string answer = qor.request("bash_kill", id);
      const double took = ms_since(t0);
      ours += took;
      kill_max = std::max(kill_max, took);
      if (answer.find("\"status\":\"killed\"") == std::string::npos) throw std::runtime_error("not killed: " + answer);
    }

    // A finished capture keeps its head and its last 100 MiB.
    for (const auto& id : ids) wait_until([&] { return disk_use(session / (id + ".stdout")) <= (110u << 20); });

    std::vector<pid_t> groups;
    for (int i = 0; i < kTasks; ++i) groups.push_back(start_floor_yes());
    std::this_thread::sleep_for(kRun);
    for (const pid_t g : groups) {
      const auto t0 = Clock::now();
      ::kill(-g, SIGTERM);
      ::waitpid(g, nullptr, 0);
      floor += ms_since(t0);
    }
    n += kTasks;
  }
  state.counters["ours_ms"] = ours / static_cast<double>(n);
  state.counters["floor_ms"] = floor / static_cast<double>(n);
  state.counters["ratio"] = ours / floor;
  state.counters["kill_max_ms"] = kill_max;
  state.counters["status_max_ms"] = status_max;
  state.counters["capture_max_mb"] = capture_max;
  fs::remove_all(dir);
}
BENCHMARK(KillEightWatchedYes)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

void Status100M(benchmark::State& state) {
  const fs::path dir = scratch("status");
  Configured qor(dir);
  constexpr std::uintmax_t kBytes = 100u << 20;
  const std::string id = qor.bash("yes abcdefghijklmnopqrstuvwxyz | head -c " + std::to_string(kBytes) + "; sleep 300");
  const fs::path session = only_session_dir(dir / "store");
  wait_until([&] {
    std::error_code ec;
    return fs::file_size(session / (id + ".stdout"), ec) == kBytes;
  });
  const pid_t pgid = recorded_pgid(session / (id + ".json"));
  constexpr int kRounds = 200;
  double ours = 0, floor = 0;
  std::size_t n = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (int i = 0; i < kRounds; ++i) {
      if (qor.request("bash_status", id).find("\"status\":\"running\"") == std::string::npos)
        throw std::runtime_error("the task is not running");
    }
    ours += ms_since(t0);
    t0 = Clock::now();
    for (int i = 0; i < kRounds; ++i) {
      qor.bridge.send("{\"id\":\"p\",\"command\":\"ping\"}\n");
      Configured::expect(qor.answer());
    }
    floor += ms_since(t0);
    ++n;
  }
  ::killpg(pgid, SIGKILL);
  state.counters["ours_ms"] = ours / static_cast<double>(n * kRounds);
  state.counters["floor_ms"] = floor / static_cast<double>(n * kRounds);
  state.counters["ratio"] = ours / floor;
  fs::remove_all(dir);
}
BENCHMARK(Status100M)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

void StatusAfterRestart(benchmark::State& state) {
  const fs::path dir = scratch("restart");
  constexpr int kTasks = 2000;
  std::string last;
  {
    Configured qor(dir);
    std::vector<std::string> ids;
    for (int i = 0; i < kTasks; ++i) ids.push_back(qor.bash("true"));
    last = ids.back();
    const fs::path session = only_session_dir(dir / "store");
    // Every record says how its task ended before the bridge goes.
    for (const auto& id : ids)
      wait_until([&] { return read_file(session / (id + ".json")).find("\"completed\"") != std::string::npos; });
  }
  double configure = 0, first = 0, second = 0;
  std::size_t n = 0;
  for (auto _ : state) {
    Configured qor(dir);
    configure += qor.configure_ms;
    auto t0 = Clock::now();
    qor.request("bash_status", last);
    first += ms_since(t0);
    t0 = Clock::now();
    qor.request("bash_status", last);
    second += ms_since(t0);
    ++n;
  }
  state.counters["configure_ms"] = configure / static_cast<double>(n);
  state.counters["first_status_ms"] = first / static_cast<double>(n);
  state.counters["second_status_ms"] = second / static_cast<double>(n);
  fs::remove_all(dir);
}
BENCHMARK(StatusAfterRestart)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
