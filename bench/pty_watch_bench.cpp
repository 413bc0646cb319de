// Pseudo-terminal tasks and output watches, in process, each beside its peer in the same run:
//   PtyThroughput1G  `yes | head -c 1G` in a pseudo-terminal task, from the start to its exit marker
//                    and the end of its capture, beside `script -q -c 'yes | head -c 1G' out` (its
//                    own copy to standard output goes to /dev/null). Counters: ours_ms, peer_ms,
//                    throughput_ratio (peer time / ours).
//   Watches8Regex1G  eight regular-expression watches scanning 1 GiB appended in 64 MiB steps
//                    (one scan per step), beside `rg -c` with the same eight patterns over the
//                    whole file. Counters: ours_ms, peer_ms, ratio (ours / peer).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_peer.h"
#include "bash_background/pty_process.h"
#include "bash_background/watches.h"
#include "support/channel.h"
#include "support/process.h"

namespace {

namespace fs = std::filesystem;
namespace bb = qor::bash_background;
using qor::bench::Clock;
using qor::bench::ms_since;


// A scratch folder removed however the benchmark ends: a skipped run would otherwise leave its
// gigabyte captures behind.
struct Scratch {
  fs::path dir;
  explicit Scratch(const char* name)
      : dir(fs::temp_directory_path() / (std::string("qor-pty-bench-") + name + "-" + std::to_string(::getpid()))) {
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
};

void PtyThroughput1G(benchmark::State& state) {
  const Scratch scratch("pty");
  const fs::path& dir = scratch.dir;
  const std::string command = "yes | head -c 1G";
  double ours = 0, peer = 0;
  for (auto _ : state) {
    fs::remove(dir / "t.pty");
    fs::remove(dir / "t.exit");
    auto [tx, rx] = qor::make_channel<char>();
    bb::pty_process::PtySpawnRequest req;
    req.task_id = "bash-bench";
    req.session_id = "bench";
    req.command = command;
    req.capture_path = dir / "t.pty";
    req.exit_path = dir / "t.exit";
    req.workdir = dir;
    req.wake = tx;
    auto t0 = Clock::now();
    auto handle = bb::pty_process::spawn_pty(req);
    if (!handle) {
      state.SkipWithError(handle.error().c_str());
      return;
    }
    while (!handle->exited->load() || !handle->reader_done->load())
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ours += ms_since(t0);

    qor::process::Options opts;
    opts.timeout = std::chrono::minutes(10);
    opts.cwd = dir;
    t0 = Clock::now();
    auto ran = qor::process::run("sh", {"-c", "script -q -c '" + command + "' out >/dev/null"}, opts);
    peer += ms_since(t0);
    if (!ran || !ran->success()) {
      state.SkipWithError("script failed");
      return;
    }
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["ours_ms"] = ours / n;
  state.counters["peer_ms"] = peer / n;
  state.counters["throughput_ratio"] = peer / ours;
}
BENCHMARK(PtyThroughput1G)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void Watches8Regex1G(benchmark::State& state) {
  const Scratch scratch("watch");
  const fs::path& dir = scratch.dir;
  const fs::path file = dir / "t.pty";
  const std::vector<std::string> patterns = {
      R"(ERROR \d{3,})",       R"(^panic: )",           R"(Traceback \(most recent)", R"(FAILED \w+::\w+)",
      R"(timeout after \d+ms)", R"(listening on :\d{4})", R"(segmentation fault)",       R"(ready in \d+\.\d+s)"};
  // Log-like lines none of the patterns match.
  std::string step;
  step.reserve((64u << 20) + 200);
  for (unsigned i = 0; step.size() < (64u << 20); ++i)
    step += "2026-01-01T00:00:00Z INFO worker " + std::to_string(i % 977) + " handled request id=" +
            std::to_string(i) + " in " + std::to_string(i % 53) + "ms status=ok\n";
  step.resize(64u << 20);
  double ours = 0, peer = 0;
  for (auto _ : state) {
    fs::remove(file);
    std::ofstream(file).close();
    bb::watches::WatchRegistry reg;
    const std::string task = "bash-bench";
    const std::string key = task + ":pty";
    for (const auto& p : patterns) (void)bb::watches::add_watch(reg, task, *bb::watches::compile_watch_regex(p), false);
    bb::watches::init_scan_offset(reg, key, file);
    std::size_t found = 0;
    for (int i = 0; i < 16; ++i) {
      {
        std::ofstream out(file, std::ios::binary | std::ios::app);
        out.write(step.data(), static_cast<std::streamsize>(step.size()));
        if (i == 15) out << "ERROR 500\n";
      }
      const auto t0 = Clock::now();
      found += bb::watches::scan_task_output(reg, key, task, file).size();
      ours += ms_since(t0);
    }
    if (found != 1) {
      state.SkipWithError("unexpected matches");
      return;
    }
    std::vector<std::string> args = {"-c", "--no-config"};
    for (const auto& p : patterns) {
      args.push_back("-e");
      args.push_back(p);
    }
    args.push_back(file.string());
    qor::process::Options opts;
    opts.timeout = std::chrono::minutes(5);
    const auto t0 = Clock::now();
    auto ran = qor::process::run("rg", args, opts);
    peer += ms_since(t0);
    if (!ran || ran->out != "1\n") {
      state.SkipWithError("rg failed");
      return;
    }
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["ours_ms"] = ours / n;
  state.counters["peer_ms"] = peer / n;
  state.counters["ratio"] = ours / peer;
}
BENCHMARK(Watches8Regex1G)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
