// The inspect command over a generated 20,000-file project whose Tier-2 reports are fresh, through
// the real bridge (the call-graph limit raised above the project's size, so dead code has per-file
// rows too): each call checks every stored file's content against its stamp, so the floor is
// one b3sum pass over the same files, run in the same iteration. Reports ours_ms, peer_ms and ratio,
// and ping_ms: a ping sent right behind each inspect, timed from its send to its answer, which is how
// long the bridge leaves a harness without any answer while inspect runs (answers keep their order,
// so this is the inspect call's own hold on the main thread).
// PingDuringTier2Runs20k: the three Tier-2 categories run from an empty cache over the same project
// while a ping goes out every 20 ms; reports the pings' median, p99 and longest answer time against
// an idle bridge's in the same run (ratio: longest during the runs over longest idle).
// The project lives under $QOR_BENCH_DIR (default /tmp/qor-inspect-command-bench), rebuilt per run.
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

// 200 packages of 100 modules, each importing its neighbour and exporting two functions.
std::vector<fs::path> make_project(const fs::path& root) {
  std::vector<fs::path> files;
  for (int d = 0; d < 200; ++d) {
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

// None of the three Tier-2 categories is pending, stale or failed (diagnostics without a language
// server stay pending, and metrics or to-dos may outlast the command's wait).
// The answer to request `id`, skipping the pushed frames that may come first.
std::string answer_to(qor::bench::ChildBridge& bridge, const std::string& id) {
  const std::string tag = "\"id\":\"" + id + "\"";
  for (;;) {
    std::string line = bridge.read_line();
    if (line.find(tag) != std::string::npos) return line;
  }
}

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

void InspectFresh20k(benchmark::State& state) {
  const fs::path root = bench_dir() / "project";
  fs::remove_all(bench_dir());
  const std::vector<fs::path> files = make_project(root);
  qor::bench::ChildBridge bridge({"HOME=" + (bench_dir() / "home").string(),
                                  "QOR_CACHE_DIR=" + (bench_dir() / "cache").string(),
                                  "QOR_TEST_DISABLE_FILE_WATCHER=1"});
  bridge.send("{\"id\":\"c\",\"command\":\"configure\",\"harness\":\"pi\",\"project_root\":\"" + root.string() +
              "\",\"storage_dir\":\"" + (bench_dir() / "store").string() + "\",\"max_callgraph_files\":30000}\n");
  bridge.read_line();
  bridge.send("{\"id\":\"t\",\"command\":\"inspect_tier2_run\"}\n");
  bridge.read_line();
  const std::string inspect = "{\"id\":\"i\",\"command\":\"inspect\"}\n";
  const auto deadline = Clock::now() + std::chrono::minutes(20);
  // Waiting on inspect itself would ask for a refresh each time it found a report pending, and that
  // refresh would rewrite the reports during the measurement: watch the cache file instead.
  const fs::path inspect_dir = bench_dir() / "store" / "pi" / "inspect";
  auto all_stored = [&] { return three_reports_stored(inspect_dir); };
  while (!all_stored()) {
    if (Clock::now() > deadline) return state.SkipWithError("Tier-2 reports never became fresh");
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  // A call that still finds a report behind asks for one refresh; the measurement counts only the
  // calls that found every report fresh.
  for (;;) {
    bridge.send(inspect);
    if (tier2_fresh(answer_to(bridge, "i"))) break;
    if (Clock::now() > deadline) return state.SkipWithError("Tier-2 reports never became fresh");
    std::this_thread::sleep_for(std::chrono::seconds(2));
  }
  std::vector<std::string> args = {"--no-names"};
  for (const fs::path& f : files) args.push_back(f.string());
  qor::bench::PeerTiming timing;
  std::size_t behind = 0;  // calls that found a report being refreshed
  double ping_ms = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    bridge.send(inspect);
    const auto ping_sent = Clock::now();
    bridge.send("{\"id\":\"p\",\"command\":\"ping\"}\n");
    const std::string answer = answer_to(bridge, "i");
    const double ms = ms_since(t0);
    answer_to(bridge, "p");
    const double ping = ms_since(ping_sent);
    if (!tier2_fresh(answer)) {
      ++behind;
      continue;
    }
    timing.ours += ms;
    ping_ms += ping;
    if (!qor::bench::run_peer(timing, "b3sum", args)) return state.SkipWithError("b3sum failed");
    ++timing.n;
  }
  state.counters["files"] = static_cast<double>(files.size());
  state.counters["calls_not_fresh"] = static_cast<double>(behind);
  if (timing.n > 0) state.counters["ping_ms"] = ping_ms / static_cast<double>(timing.n);
  timing.report(state);
}
BENCHMARK(InspectFresh20k)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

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

double at(const std::vector<double>& sorted, double q) {
  return sorted.empty() ? 0 : sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(q * sorted.size()))];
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
