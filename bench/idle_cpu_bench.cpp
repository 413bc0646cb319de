// Idle cost of a configured bridge: CPU time the qor process spends per second of wall time while
// no request arrives, over a generated 20,000-file project (the watcher and the idle tick run).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

extern char** environ;

namespace {

namespace fs = std::filesystem;

const char* binary() {
  const char* env = std::getenv("QOR_BENCH_BIN");
  return env ? env : QOR_BINARY;
}

fs::path make_project() {
  std::string tmpl = (fs::temp_directory_path() / "qor-idle-XXXXXX").string();
  fs::path root = ::mkdtemp(tmpl.data());
  for (int d = 0; d < 200; ++d) {
    fs::path dir = root / ("pkg" + std::to_string(d));
    fs::create_directories(dir);
    for (int f = 0; f < 100; ++f) std::ofstream(dir / ("m" + std::to_string(f) + ".ts")) << "export const x = 1;\n";
  }
  return root;
}

// utime + stime of a process, in clock ticks.
long cpu_ticks(pid_t pid) {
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
  return utime + stime;
}

void IdleCpu20kFiles(benchmark::State& state) {
  fs::path root = make_project();
  fs::path home = root / ".home";
  fs::create_directories(home);
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclose(&fa, in[1]);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  std::string home_env = "HOME=" + home.string();
  std::string cache_env = "QOR_CACHE_DIR=" + (root / ".cache").string();
  char* envp[] = {home_env.data(), cache_env.data(), nullptr};
  char* argv[] = {const_cast<char*>(binary()), nullptr};
  pid_t pid;
  if (posix_spawn(&pid, binary(), &fa, nullptr, argv, envp) != 0) throw std::runtime_error("spawn");
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  std::string req = "{\"id\":\"1\",\"command\":\"configure\",\"harness\":\"pi\",\"project_root\":\"" + root.string() + "\"}\n";
  if (::write(in[1], req.data(), req.size()) != static_cast<ssize_t>(req.size())) throw std::runtime_error("write");
  char buf[4096];
  while (true) {  // the configure answer
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0 || std::memchr(buf, '\n', static_cast<std::size_t>(n))) break;
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));  // let start-up work settle
  const long hz = ::sysconf(_SC_CLK_TCK);
  for (auto _ : state) {
    long before = cpu_ticks(pid);
    std::this_thread::sleep_for(std::chrono::seconds(5));
    long after = cpu_ticks(pid);
    state.counters["cpu_ms_per_s"] = static_cast<double>(after - before) * 1000.0 / static_cast<double>(hz) / 5.0;
  }
  ::close(in[1]);
  int status;
  ::waitpid(pid, &status, 0);
  ::close(out[0]);
  fs::remove_all(root);
}
BENCHMARK(IdleCpu20kFiles)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
