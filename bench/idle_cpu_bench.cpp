// Idle cost of a configured bridge: CPU time the qor process spends per second of wall time while
// no request arrives, over a generated 20,000-file project (the watcher and the idle tick run).
#include <benchmark/benchmark.h>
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

#include "bench_bridge.h"

namespace {

namespace fs = std::filesystem;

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
  qor::bench::ChildBridge bridge({"HOME=" + home.string(), "QOR_CACHE_DIR=" + (root / ".cache").string()});
  bridge.send("{\"id\":\"1\",\"command\":\"configure\",\"harness\":\"pi\",\"project_root\":\"" + root.string() + "\"}\n");
  bridge.read_lines(1);  // the configure answer
  std::this_thread::sleep_for(std::chrono::seconds(2));  // let start-up work settle
  const long hz = ::sysconf(_SC_CLK_TCK);
  for (auto _ : state) {
    long before = cpu_ticks(bridge.pid());
    std::this_thread::sleep_for(std::chrono::seconds(5));
    long after = cpu_ticks(bridge.pid());
    state.counters["cpu_ms_per_s"] = static_cast<double>(after - before) * 1000.0 / static_cast<double>(hz) / 5.0;
  }
  fs::remove_all(root);
}
BENCHMARK(IdleCpu20kFiles)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
