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

void IdleCpu20kFiles(benchmark::State& state) {
  fs::path root = make_project();
  fs::path home = root / ".home";
  fs::create_directories(home);
  qor::bench::ChildBridge bridge({"HOME=" + home.string(), "QOR_CACHE_DIR=" + (root / ".cache").string()});
  bridge.send("{\"id\":\"1\",\"command\":\"configure\",\"harness\":\"pi\",\"project_root\":\"" + root.string() + "\"}\n");
  bridge.read_lines(1);  // the configure answer
  std::this_thread::sleep_for(std::chrono::seconds(2));  // let start-up work settle
  for (auto _ : state) {
    const double before = qor::bench::process_cpu_ms(bridge.pid());
    std::this_thread::sleep_for(std::chrono::seconds(5));
    const double after = qor::bench::process_cpu_ms(bridge.pid());
    state.counters["cpu_ms_per_s"] = (after - before) / 5.0;
  }
  fs::remove_all(root);
}
BENCHMARK(IdleCpu20kFiles)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
