// Timing our code beside a peer tool on the same input in the same run: the per-iteration times of
// both and their ratio, reported as the counters ours_ms, peer_ms and ratio (ours / peer).
#pragma once

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/process.h"

namespace qor::bench {

using Clock = std::chrono::steady_clock;

inline double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

struct PeerTiming {
  double ours = 0, peer = 0;
  std::size_t n = 0;

  void report(benchmark::State& state) const {
    if (n == 0) return;
    state.counters["ours_ms"] = ours / static_cast<double>(n);
    state.counters["peer_ms"] = peer / static_cast<double>(n);
    state.counters["ratio"] = ours / peer;
  }
};

// Runs the peer tool once and adds its time; false when it failed.
inline bool run_peer(PeerTiming& timing, const std::string& program, const std::vector<std::string>& args) {
  const auto t0 = Clock::now();
  auto out = qor::process::run(program, args);
  timing.peer += ms_since(t0);
  return out && out->success();
}

// cscope building its cross-reference of `files` once per iteration: -b build only, -q the
// inverted index, -k no system headers. Its output goes to a scratch directory removed afterwards.
// A failed run ends the benchmark with an error.
inline void cscope_xref_iterations(benchmark::State& state, const std::vector<std::filesystem::path>& files) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("qor-cscope-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  {
    std::ofstream list(dir / "files");
    for (const auto& f : files) list << '"' << f.native() << "\"\n";
  }
  qor::process::Options o;
  o.cwd = dir;
  o.timeout = std::chrono::minutes(30);
  for (auto _ : state) {
    state.PauseTiming();
    for (const char* out : {"cscope.out", "cscope.out.in", "cscope.out.po"}) fs::remove(dir / out);
    state.ResumeTiming();
    auto r = qor::process::run("cscope", {"-b", "-q", "-k", "-i", (dir / "files").string(), "-f",
                                          (dir / "cscope.out").string()}, o);
    if (!r || !r->success()) {
      state.SkipWithError("cscope failed");
      break;
    }
  }
  fs::remove_all(dir);
}

}  // namespace qor::bench
