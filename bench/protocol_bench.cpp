// Protocol round trip of the real qor binary over pipes:
//   PingRoundTrip   one request written, its response read, repeated: requests per second
//   PingPipelined   a batch of requests written ahead, responses read back: throughput bound
// (Exec to the first response, beside exec of /bin/true: bench/startup_bench.py.)
#include <benchmark/benchmark.h>

#include <string>

#include "bench_bridge.h"

namespace {

using Bridge = qor::bench::ChildBridge;

const std::string kPing = "{\"id\":\"1\",\"command\":\"ping\"}\n";

void PingRoundTrip(benchmark::State& state) {
  Bridge b;
  for (auto _ : state) {
    b.send(kPing);
    b.read_lines(1);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(PingRoundTrip)->UseRealTime();

void PingPipelined(benchmark::State& state) {
  Bridge b;
  const int batch = static_cast<int>(state.range(0));
  std::string many;
  for (int i = 0; i < batch; ++i) many += kPing;
  for (auto _ : state) {
    b.send(many);
    b.read_lines(batch);
  }
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(PingPipelined)->Arg(64)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
