// Background shell tasks through the real binary, each beside its floor in the same run:
//   SpawnAnswer500   500 `bash` requests of `true`, each answer read, beside a floor that does what a
//                    task's start cannot avoid: the same posix_spawn of the shell wrapper into two
//                    capture files plus two fsync'd record writes (temporary file and rename).
//                    Counters: ours_ms, peer_ms (the floor), ratio (ours / floor), per 500 spawns.
//   Throughput2G     `yes | head -c 2G` as a task, from the request to its exit marker, beside
//                    bash running the same pipeline redirected to a file. Counters as above, plus
//                    throughput_ratio (floor time / ours): nothing may sit between a command and
//                    its file, so it should stay near 1.
//   SweepCpu8        CPU of a configured bridge per second of wall time with 8 live tasks (the
//                    watchdog sweeping them twice a second) beside the same bridge idle before
//                    they started. Counters: idle_cpu_ms_per_s, tasks_cpu_ms_per_s, ratio.
// Every record write is mirrored into the state database's task table.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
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

constexpr const char* kWrapper = R"("$0" -c "$1"; code=$?; printf "%s" "$code" > "$2.tmp.$$"; mv -f "$2.tmp.$$" "$2")";

fs::path scratch(const char* name) {
  fs::path dir = fs::temp_directory_path() / (std::string("qor-bash-bench-") + name + "-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "proj");
  return dir;
}

// A configured bridge whose tasks live under `dir`/store; the limit is lifted, since nothing marks
// the tasks of this benchmark finished.
struct Configured {
  ChildBridge bridge;
  explicit Configured(const fs::path& dir) {
    bridge.send("{\"id\":\"c\",\"command\":\"configure\",\"harness\":\"opencode\",\"project_root\":\"" +
                (dir / "proj").string() + "\",\"storage_dir\":\"" + (dir / "store").string() +
                "\",\"max_background_bash_tasks\":1000000}\n");
    answer();
  }
  // The next response (frames are skipped).
  std::string answer() {
    for (;;) {
      std::string line = bridge.read_line();
      if (line.find("\"id\":") != std::string::npos) return line;
    }
  }
  std::string bash(const std::string& command) {
    bridge.send("{\"id\":\"b\",\"command\":\"bash\",\"params\":{\"command\":\"" + command + "\"}}\n");
    std::string line = answer();
    if (line.find("\"success\":true") == std::string::npos) throw std::runtime_error("bash failed: " + line);
    const auto at = line.find("\"task_id\":\"") + 11;
    return line.substr(at, line.find('"', at) - at);
  }
};

std::string bash_path() {
  for (const char* p : {"/usr/bin/bash", "/bin/bash"})
    if (::access(p, X_OK) == 0) return p;
  throw std::runtime_error("no bash");
}

pid_t spawn_shell(const std::string& shell, const std::vector<std::string>& args, int out, int err) {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (out >= 0) posix_spawn_file_actions_adddup2(&fa, out, 1);
  if (err >= 0) posix_spawn_file_actions_adddup2(&fa, err, 2);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  std::vector<std::string> store{shell};
  store.insert(store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : store) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, shell.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw std::runtime_error("posix_spawn");
  return pid;
}

// One record write as the floor does it: a temporary file, written, fsync'd, renamed into place.
void write_record(const fs::path& target, const std::string& bytes) {
  const std::string tmp = target.native() + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) || ::fsync(fd) != 0)
    throw std::runtime_error("record write");
  ::close(fd);
  if (::rename(tmp.c_str(), target.c_str()) != 0) throw std::runtime_error("rename");
}

void SpawnAnswer500(benchmark::State& state) {
  const fs::path dir = scratch("spawn");
  Configured qor(dir);
  const std::string shell = bash_path();
  const std::string record(620, 'x');  // a record's size
  const fs::path floor_dir = dir / "floor";
  fs::create_directories(floor_dir);
  double ours = 0, floor = 0;
  std::size_t n = 0;
  for (auto _ : state) {
    ::sync();
    auto t0 = Clock::now();
    for (int i = 0; i < 500; ++i) qor.bash("true");
    ours += ms_since(t0);

    ::sync();
    std::vector<pid_t> pids;
    t0 = Clock::now();
    for (int i = 0; i < 500; ++i) {
      const fs::path base = floor_dir / ("t" + std::to_string(i));
      write_record(base.native() + ".json", record);
      const int out = ::open((base.native() + ".stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      const int err = ::open((base.native() + ".stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      pids.push_back(spawn_shell(shell, {"-c", kWrapper, shell, "true", base.native() + ".exit"}, out, err));
      ::close(out);
      ::close(err);
      write_record(base.native() + ".json", record);
    }
    floor += ms_since(t0);
    for (pid_t pid : pids) ::waitpid(pid, nullptr, 0);
    ++n;
  }
  state.counters["ours_ms"] = ours / static_cast<double>(n);
  state.counters["peer_ms"] = floor / static_cast<double>(n);
  state.counters["ratio"] = ours / floor;
  fs::remove_all(dir);
}
BENCHMARK(SpawnAnswer500)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

fs::path only_session_dir(const fs::path& store) {
  for (const auto& e : fs::directory_iterator(store / "opencode" / "bash-tasks")) return e.path();
  throw std::runtime_error("no session directory");
}

void Throughput2G(benchmark::State& state) {
  const fs::path dir = scratch("throughput");
  Configured qor(dir);
  const std::string shell = bash_path();
  double ours = 0, floor = 0;
  std::size_t n = 0;
  auto run_ours = [&] {
    const auto t0 = Clock::now();
    const std::string id = qor.bash("yes | head -c 2G");
    const fs::path exit = only_session_dir(dir / "store") / (id + ".exit");
    struct stat st;
    while (::stat(exit.c_str(), &st) != 0) std::this_thread::sleep_for(std::chrono::microseconds(500));
    ours += ms_since(t0);
    fs::remove(exit.parent_path() / (id + ".stdout"));
  };
  auto run_floor = [&] {
    const auto t0 = Clock::now();
    const pid_t pid = spawn_shell(shell, {"-c", "yes | head -c 2G > " + (dir / "floor.out").native()}, -1, -1);
    ::waitpid(pid, nullptr, 0);
    floor += ms_since(t0);
    fs::remove(dir / "floor.out");
  };
  for (auto _ : state) {
    // Each run starts with nothing of the other's 2 GiB still being written back; the order
    // alternates so neither always runs first.
    ::sync();
    if (n % 2 == 0) run_ours(); else run_floor();
    ::sync();
    if (n % 2 == 0) run_floor(); else run_ours();
    ++n;
  }
  state.counters["ours_ms"] = ours / static_cast<double>(n);
  state.counters["peer_ms"] = floor / static_cast<double>(n);
  state.counters["ratio"] = ours / floor;
  state.counters["throughput_ratio"] = floor / ours;
  fs::remove_all(dir);
}
BENCHMARK(Throughput2G)->Iterations(6)->Unit(benchmark::kMillisecond)->UseRealTime();

// utime + stime of a process, in milliseconds.
double cpu_ms(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return static_cast<double>(utime + stime) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// CPU per second of wall time over `seconds`.
double cpu_rate(pid_t pid, int seconds) {
  const double before = cpu_ms(pid);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  return (cpu_ms(pid) - before) / seconds;
}

void SweepCpu8(benchmark::State& state) {
  const fs::path dir = scratch("sweep");
  double idle = 0, busy = 0;
  std::size_t n = 0;
  for (auto _ : state) {
    Configured qor(dir);
    idle += cpu_rate(qor.bridge.pid(), 5);
    std::vector<std::string> ids;
    for (int i = 0; i < 8; ++i) ids.push_back(qor.bash("sleep 300"));
    busy += cpu_rate(qor.bridge.pid(), 5);
    // The tasks outlive the bridge: end their groups, as recorded.
    for (const auto& e : fs::directory_iterator(only_session_dir(dir / "store"))) {
      if (e.path().extension() != ".json") continue;
      std::ifstream in(e.path());
      const std::string text((std::istreambuf_iterator<char>(in)), {});
      constexpr std::string_view key = "\"pgid\": ";
      const auto at = text.find(key);
      if (at == std::string::npos) continue;
      const int pgid = std::atoi(text.c_str() + at + key.size());
      if (pgid > 1) ::killpg(pgid, SIGKILL);
    }
    ++n;
  }
  state.counters["idle_cpu_ms_per_s"] = idle / static_cast<double>(n);
  state.counters["tasks_cpu_ms_per_s"] = busy / static_cast<double>(n);
  state.counters["ratio"] = busy / idle;
  fs::remove_all(dir);
}
BENCHMARK(SweepCpu8)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
