// What the bash request's own checks add to its answer, through the real binary:
//   GateAnswer   a 200-character pipeline that no rewrite rule takes, sent alternately to a bridge with
//                the permission scan and rewriting on (every ask granted) and to one with both off;
//                each request timed from send to answer. Counters: on_p50_us, off_p50_us, ratio
//                (on / off at p50, goal at most 1.05), on_p99_us, off_p99_us, and the floor of any
//                task start, a posix_spawn of /bin/sh -c true plus its waitpid (spawn_p50_us), with
//                plain_ratio (off p50 / floor p50).
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_bridge.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using qor::bench::ChildBridge;

constexpr const char* kPipeline =
    "printf '%s\\n' alpha beta gamma delta epsilon | grep -v beta | sort -r | uniq -c | head -n 5 | "
    "awk '{print $2}' | tr a-z A-Z | sed -e 's/A/a/g' | cut -c1-10 | tail -n 3 | wc -l";

struct Bridge {
  ChildBridge child;
  Bridge(const fs::path& dir, const char* name, bool checks) {
    json configure = {{"id", "c"},
                      {"command", "configure"},
                      {"harness", "opencode"},
                      {"project_root", (dir / "proj").string()},
                      {"storage_dir", (dir / name).string()},
                      {"max_background_bash_tasks", 1000000},
                      {"bash_permissions", checks},
                      {"experimental_bash_rewrite", checks}};
    child.send(configure.dump() + "\n");
    answer();
  }
  json answer() {
    for (;;) {
      json line = json::parse(child.read_line());
      if (line.contains("id")) return line;
    }
  }
  json bash(const std::vector<std::string>& granted) {
    json req = {{"id", "b"}, {"command", "bash"}, {"params", {{"command", kPipeline}, {"permissions_granted", granted}}}};
    child.send(req.dump() + "\n");
    return answer();
  }
};

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

double us_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

void GateAnswer(benchmark::State& state) {
  const fs::path dir = fs::temp_directory_path() / ("qor-bash-command-bench-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "proj");
  Bridge on(dir, "store-on", true), off(dir, "store-off", false);
  // Grant what the scan asks, so the checked request goes all the way to its task.
  std::vector<std::string> granted;
  for (const auto& ask : on.bash({}).value("asks", json::array()))
    for (const auto& text : ask["always"]) granted.push_back(text.get<std::string>());
  if (granted.empty() || !on.bash(granted).value("success", false)) throw std::runtime_error("grants refused");

  std::vector<double> on_us, off_us, spawn_us;
  for (auto _ : state) {
    for (int i = 0; i < 300; ++i) {
      auto t0 = Clock::now();
      if (!on.bash(granted).value("success", false)) throw std::runtime_error("checked bash failed");
      on_us.push_back(us_since(t0));
      t0 = Clock::now();
      if (!off.bash(granted).value("success", false)) throw std::runtime_error("plain bash failed");
      off_us.push_back(us_since(t0));
      t0 = Clock::now();
      pid_t pid;
      char* argv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"), const_cast<char*>("true"), nullptr};
      if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ) != 0) throw std::runtime_error("spawn");
      ::waitpid(pid, nullptr, 0);
      spawn_us.push_back(us_since(t0));
    }
  }
  state.counters["on_p50_us"] = percentile(on_us, 0.5);
  state.counters["off_p50_us"] = percentile(off_us, 0.5);
  state.counters["ratio"] = percentile(on_us, 0.5) / percentile(off_us, 0.5);
  state.counters["on_p99_us"] = percentile(on_us, 0.99);
  state.counters["off_p99_us"] = percentile(off_us, 0.99);
  state.counters["spawn_p50_us"] = percentile(spawn_us, 0.5);
  state.counters["plain_ratio"] = percentile(off_us, 0.5) / percentile(spawn_us, 0.5);
  std::error_code ec;  // tasks may still be writing their exit markers
  fs::remove_all(dir, ec);
}
BENCHMARK(GateAnswer)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
