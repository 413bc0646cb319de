// The inspect command through the real bridge over generated projects of 20,000 and 60,000 files
// whose Tier-2 reports are stored (the call-graph limit left below the larger size, as a large
// project has it).
// PingBehindInspect/{files}: an inspect call with a ping sent right behind it, timed from the
// ping's send to its answer: how long the bridge leaves a harness without any answer while inspect
// runs (answers keep their order, so this is the inspect call's own hold on the main thread). The
// peer is a ping sent alone to the same bridge in the same iteration; ratio = the longest ping
// behind inspect over the longest lone ping. Also inspect_ms (the call's own answer time) and
// calls_confirmed (answers whose Tier-2 sections read current: the call's own check ended within
// it, or an earlier check still holds because the file watcher reported no change and no run
// finished since it began; the rest answered from the last check, marked stale). The bridge runs
// its file watcher, as under a harness.
// PingDuringTier2Runs20k: the three Tier-2 categories run from an empty cache over the 20,000-file
// project while a ping goes out every 20 ms; reports the pings' median, p99 and longest answer time
// against an idle bridge's in the same run (ratio: longest during the runs over longest idle).
// Projects live under $QOR_BENCH_DIR (default /tmp/qor-inspect-command-bench), rebuilt per run.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_bridge.h"
#include "bench_peer.h"

namespace {

namespace fs = std::filesystem;
using qor::bench::Clock;
using qor::bench::ms_since;

fs::path bench_dir() {
  const char* env = std::getenv("QOR_BENCH_DIR");
  return env ? fs::path(env) : fs::path("/tmp/qor-inspect-command-bench");
}

// `packages` packages of 100 modules, each importing its neighbour and exporting two functions.
std::vector<fs::path> make_project(const fs::path& root, int packages = 200) {
  std::vector<fs::path> files;
  for (int d = 0; d < packages; ++d) {
    const fs::path dir = root / ("pkg" + std::to_string(d));
    fs::create_directories(dir);
    for (int f = 0; f < 100; ++f) {
      const fs::path file = dir / ("m" + std::to_string(f) + ".ts");
      std::ofstream(file) << "import { f" << (f + 1) % 100 << " } from './m" << (f + 1) % 100 << "';\n"
                          << "export function f" << f << "(x: number): number { return x + " << f << "; }\n"
                          << "export function g" << f << "(): number { return f" << (f + 1) % 100 << "(1); }\n";
      files.push_back(file);
    }
  }
  return files;
}

// Whether the cache under `inspect_dir` holds a report of each Tier-2 category.
bool three_reports_stored(const fs::path& inspect_dir) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(inspect_dir, ec)) {
    if (entry.path().extension() != ".sqlite") continue;
    auto out = qor::process::run("sqlite3", {"-readonly", entry.path().string(), "SELECT count(*) FROM tier2_aggregates"});
    if (out && out->success() && out->out == "3\n") return true;
  }
  return false;
}

// The answer to request `id`, skipping the pushed frames that may come first.
std::string answer_to(qor::bench::ChildBridge& bridge, const std::string& id) {
  const std::string tag = "\"id\":\"" + id + "\"";
  for (;;) {
    std::string line = bridge.read_line();
    if (line.find(tag) != std::string::npos) return line;
  }
}

// None of the three Tier-2 categories is pending, stale or failed in an inspect answer.
bool tier2_fresh(const std::string& answer) {
  const auto body = nlohmann::json::parse(answer, nullptr, false);
  if (!body.is_object() || !body.contains("scanner_state")) return false;
  const auto& state = body["scanner_state"];
  for (const char* c : {"dead_code", "unused_exports", "duplicates"}) {
    for (const char* list : {"pending_categories", "stale_categories"})
      for (const auto& name : state[list])
        if (name == c) return false;
    for (const auto& failed : state["failed_categories"])
      if (failed.value("category", "") == c) return false;
  }
  return true;
}

double at(const std::vector<double>& sorted, double q) {
  return sorted.empty() ? 0 : sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(q * sorted.size()))];
}

void PingBehindInspect(benchmark::State& state) {
  const int files_wanted = static_cast<int>(state.range(0));
  const fs::path base = bench_dir() / ("behind-" + std::to_string(files_wanted));
  const fs::path root = base / "project";
  fs::remove_all(base);
  const std::vector<fs::path> files = make_project(root, files_wanted / 100);
  qor::bench::ChildBridge bridge({"HOME=" + (base / "home").string(), "QOR_CACHE_DIR=" + (base / "cache").string()});
  bridge.send("{\"id\":\"c\",\"command\":\"configure\",\"harness\":\"pi\",\"project_root\":\"" + root.string() +
              "\",\"storage_dir\":\"" + (base / "store").string() + "\",\"max_callgraph_files\":30000}\n");
  answer_to(bridge, "c");
  bridge.send("{\"id\":\"t\",\"command\":\"inspect_tier2_run\"}\n");
  answer_to(bridge, "t");
  const auto deadline = Clock::now() + std::chrono::minutes(30);
  // Waiting on inspect itself would ask for a refresh each time it found a report pending, and that
  // refresh would rewrite the reports during the measurement: watch the cache file instead.
  const fs::path inspect_dir = base / "store" / "pi" / "inspect";
  while (!three_reports_stored(inspect_dir)) {
    if (Clock::now() > deadline) return state.SkipWithError("Tier-2 reports were never stored");
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  const std::string inspect = "{\"id\":\"i\",\"command\":\"inspect\"}\n";
  const std::string ping = "{\"id\":\"p\",\"command\":\"ping\"}\n";
  std::vector<double> behind, alone, inspect_ms;
  std::size_t confirmed = 0;
  for (auto _ : state) {
    const auto lone = Clock::now();
    bridge.send(ping);
    answer_to(bridge, "p");
    alone.push_back(ms_since(lone));
    const auto t0 = Clock::now();
    bridge.send(inspect);
    const auto ping_sent = Clock::now();
    bridge.send(ping);
    const std::string answer = answer_to(bridge, "i");
    inspect_ms.push_back(ms_since(t0));
    answer_to(bridge, "p");
    behind.push_back(ms_since(ping_sent));
    if (tier2_fresh(answer)) ++confirmed;
    // Room for the idle tick between calls, as a harness leaves it.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  for (auto* v : {&behind, &alone, &inspect_ms}) std::sort(v->begin(), v->end());
  state.counters["files"] = static_cast<double>(files.size());
  state.counters["calls_confirmed"] = static_cast<double>(confirmed);
  state.counters["inspect_ms"] = at(inspect_ms, 0.5);
  state.counters["ping_ms"] = at(behind, 0.5);
  state.counters["ping_p99_ms"] = at(behind, 0.99);
  state.counters["ping_max_ms"] = behind.empty() ? 0 : behind.back();
  state.counters["lone_ping_max_ms"] = alone.empty() ? 0 : alone.back();
  state.counters["ratio"] = alone.empty() || alone.back() <= 0 ? 0 : (behind.empty() ? 0 : behind.back()) / alone.back();
}
BENCHMARK(PingBehindInspect)->Arg(20000)->Arg(60000)->Iterations(30)->Unit(benchmark::kMillisecond)->UseRealTime();

// Answer times of pings sent every 20 ms for `span`, or until `done` says stop.
std::vector<double> ping_times(qor::bench::ChildBridge& bridge, std::chrono::milliseconds span,
                               const std::function<bool()>& done) {
  std::vector<double> times;
  const auto end = Clock::now() + span;
  while (Clock::now() < end && !done()) {
    const auto sent = Clock::now();
    bridge.send("{\"id\":\"p\",\"command\":\"ping\"}\n");
    answer_to(bridge, "p");
    times.push_back(ms_since(sent));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::sort(times.begin(), times.end());
  return times;
}

void PingDuringTier2Runs20k(benchmark::State& state) {
  const fs::path root = bench_dir() / "project";
  if (!fs::exists(root)) make_project(root);
  std::vector<double> during, idle;
  for (auto _ : state) {
    const fs::path store = bench_dir() / "store-ping";
    fs::remove_all(store);
    qor::bench::ChildBridge bridge({"HOME=" + (bench_dir() / "home").string(),
                                    "QOR_CACHE_DIR=" + (bench_dir() / "cache").string(),
                                    "QOR_TEST_DISABLE_FILE_WATCHER=1"});
    bridge.send("{\"id\":\"c\",\"command\":\"configure\",\"harness\":\"pi\",\"project_root\":\"" +
                root.string() + "\",\"storage_dir\":\"" + store.string() + "\",\"max_callgraph_files\":30000}\n");
    answer_to(bridge, "c");
    const auto quiet = ping_times(bridge, std::chrono::seconds(3), [] { return false; });
    idle.insert(idle.end(), quiet.begin(), quiet.end());
    bridge.send("{\"id\":\"t\",\"command\":\"inspect_tier2_run\"}\n");
    answer_to(bridge, "t");
    const fs::path inspect_dir = store / "pi" / "inspect";
    auto all_stored = [&] { return three_reports_stored(inspect_dir); };
    auto checked = Clock::now();
    const auto busy = ping_times(bridge, std::chrono::minutes(10), [&] {
      if (Clock::now() - checked < std::chrono::seconds(1)) return false;
      checked = Clock::now();
      return all_stored();
    });
    during.insert(during.end(), busy.begin(), busy.end());
  }
  std::sort(during.begin(), during.end());
  std::sort(idle.begin(), idle.end());
  state.counters["pings"] = static_cast<double>(during.size());
  state.counters["median_ms"] = at(during, 0.5);
  state.counters["p99_ms"] = at(during, 0.99);
  state.counters["max_ms"] = during.empty() ? 0 : during.back();
  state.counters["idle_max_ms"] = idle.empty() ? 0 : idle.back();
  state.counters["ratio"] = idle.empty() || idle.back() <= 0 ? 0 : (during.empty() ? 0 : during.back()) / idle.back();
}
BENCHMARK(PingDuringTier2Runs20k)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
