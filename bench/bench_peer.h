// Timing our code beside a peer tool on the same input in the same run: the per-iteration times of
// both and their ratio, reported as the counters ours_ms, peer_ms and ratio (ours / peer).
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstddef>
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

}  // namespace qor::bench
