// The unused-exports category's full refresh (entry points, every file read, parsed and resolved,
// the match and the report) beside ts-unused-exports and knip (tools/node_modules, pinned in
// tools/package.json) on the same tree in the same run:
//   Rxjs/<peer>       rxjs's src/ (tools/node_modules/rxjs/src, 251 TypeScript files) in a project
//                     of its own with a package.json and a tsconfig.json
//   Generated/<peer>  a generated project of 20,000 TypeScript files (QOR_BENCH_UE_FILES changes
//                     the count): relative named, default and namespace imports, a tsconfig alias
//   Aggregate         the match and report alone over the generated project's per-file results
// ours runs on the inspection pool's size for this machine. Counters: ours_ms and peer_ms per run,
// ratio = ours / peer (below 1: faster); aggregate_ms for the last.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_peer.h"
#include "export_peer_projects.h"
#include "callgraph/entry_points.h"
#include "inspect/categories/unused_exports/scan.h"
#include "inspect/worker_pool.h"

namespace {

namespace fs = std::filesystem;
namespace ue = qor::inspect::scanners::unused_exports;
using qor::bench::Clock;
using qor::bench::ms_since;

using qor::bench::export_peers::Projects;

Projects& projects() {
  static Projects p({"qor-ue-bench-", "QOR_BENCH_UE_FILES", false});
  return p;
}

qor::inspect::manager::Tier2Job job_for(const fs::path& root) {
  qor::inspect::manager::Tier2Job job;
  job.project_root = root;
  job.files = qor::callgraph::walk_project_files(root);
  job.category = qor::inspect::manager::InspectCategory::UnusedExports;
  job.key.category = job.category;
  return job;
}

std::size_t pool_threads() { return qor::inspect::pool_size_for(std::thread::hardware_concurrency()); }

// One refresh of ours, then one run of the peer, per iteration.
void refresh_beside(benchmark::State& state, const fs::path& root, const std::string& peer) {
  qor::inspect::WorkerPool pool(pool_threads());
  qor::bench::PeerTiming timing;
  std::size_t count = 0;
  // One untimed pass first: the peer runs right after ours, so ours must not be the one paying for
  // a cold page cache.
  (void)ue::scan(job_for(root), pool);
  for (auto _ : state) {
    const auto t0 = Clock::now();
    qor::inspect::manager::CategoryOutcome outcome = ue::scan(job_for(root), pool);
    timing.ours += ms_since(t0);
    if (!outcome.result) {
      state.SkipWithError("scan failed");
      break;
    }
    count = outcome.result->report["count"].get<std::size_t>();
    if (!qor::bench::export_peers::run_peer(state, peer, root, timing.peer)) break;
    ++timing.n;
  }
  timing.report(state);
  state.counters["count"] = static_cast<double>(count);
  state.counters["threads"] = static_cast<double>(pool_threads());
}

void BM_Rxjs(benchmark::State& state, const char* peer) { refresh_beside(state, projects().rxjs, peer); }
void BM_Generated(benchmark::State& state, const char* peer) {
  refresh_beside(state, projects().generated, peer);
}

void BM_Aggregate(benchmark::State& state) {
  const fs::path root = projects().generated;
  qor::inspect::WorkerPool pool(pool_threads());
  const auto entry_points = qor::callgraph::collect_entry_point_files(root);
  const std::vector<ue::FileResult> results =
      ue::file_results(root, entry_points, qor::callgraph::walk_project_files(root), pool);
  double total = 0;
  std::size_t n = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(ue::report_for_results(root, results, entry_points));
    total += ms_since(t0);
    ++n;
  }
  state.counters["aggregate_ms"] = n ? total / static_cast<double>(n) : 0;
  state.counters["files"] = static_cast<double>(results.size());
}

}  // namespace

BENCHMARK_CAPTURE(BM_Rxjs, ts_unused_exports, "ts-unused-exports")->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(BM_Rxjs, knip, "knip")->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(BM_Generated, ts_unused_exports, "ts-unused-exports")->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_Generated, knip, "knip")->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Aggregate)->Unit(benchmark::kMillisecond)->Iterations(5);

BENCHMARK_MAIN();
