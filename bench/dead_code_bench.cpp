// The dead-code category's full refresh (the call-graph snapshot: every file parsed and its calls
// resolved; then the scan: every file parsed again for imports and type names, imports and
// re-exports followed, the reachability pass and the report) beside ts-unused-exports and knip
// (tools/node_modules, pinned in tools/package.json) on the same tree in the same run:
//   Rxjs/<peer>       rxjs's src/ (tools/node_modules/rxjs/src) in a project of its own with a
//                     package.json and a tsconfig.json
//   Generated/<peer>  a generated project of 20,000 TypeScript files (QOR_BENCH_DC_FILES changes
//                     the count): relative named, default and namespace imports, a tsconfig alias,
//                     calls between the files
//   Aggregate         the reachability pass and report alone over 1,000,000 recorded calls
// ours runs on the inspection pool's size for this machine. Counters: ours_ms and peer_ms per run,
// ratio = ours / peer (below 1: faster); snapshot_ms and scan_ms split ours; the snapshot's
// built_files, exported_symbols and outbound_calls (its settle-bench end line); aggregate_ms.
#include <benchmark/benchmark.h>

#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_peer.h"
#include "export_peer_projects.h"
#include "inspect/categories/dead_code/snapshot.h"
#include "inspect/categories/dead_code/scan.h"
#include "inspect/worker_pool.h"

namespace {

namespace fs = std::filesystem;
namespace dc = qor::inspect::scanners::dead_code;
namespace manager = qor::inspect::manager;
using nlohmann::json;
using qor::bench::Clock;
using qor::bench::ms_since;

using qor::bench::export_peers::Projects;

Projects& projects() {
  static Projects p({"qor-dc-bench-", "QOR_BENCH_DC_FILES", true});
  return p;
}

std::size_t pool_threads() { return qor::inspect::pool_size_for(std::thread::hardware_concurrency()); }

struct Refresh {
  double snapshot_ms = 0, scan_ms = 0;
  std::size_t built_files = 0, exported_symbols = 0, outbound_calls = 0, count = 0;
  bool ok = false;
};

Refresh refresh(const fs::path& root, qor::inspect::WorkerPool& pool) {
  Refresh r;
  auto t0 = Clock::now();
  manager::Tier2Job job;
  job.project_root = root;
  job.category = job.key.category = manager::InspectCategory::DeadCode;
  job.callgraph_snapshot = manager::build_callgraph_snapshot(root, 1'000'000);
  r.snapshot_ms = ms_since(t0);
  if (!job.callgraph_snapshot) return r;
  for (const std::string& f : job.callgraph_snapshot->files) job.files.emplace_back(f);
  r.exported_symbols = job.callgraph_snapshot->exports.size();
  r.outbound_calls = job.callgraph_snapshot->outbound_calls.size();
  t0 = Clock::now();
  manager::CategoryOutcome outcome = dc::scan(job, pool);
  r.scan_ms = ms_since(t0);
  if (!outcome.result) return r;
  r.built_files = outcome.result->contributions.size();
  r.count = outcome.result->report["count"].get<std::size_t>();
  r.ok = true;
  return r;
}

// One refresh of ours, then one run of the peer, per iteration.
void refresh_beside(benchmark::State& state, const fs::path& root, const std::string& peer) {
  qor::inspect::WorkerPool pool(pool_threads());
  qor::bench::PeerTiming timing;
  // One untimed pass first: the peer runs right after ours, so ours must not be the one paying for
  // a cold page cache.
  (void)refresh(root, pool);
  Refresh last;
  double snapshot_ms = 0, scan_ms = 0;
  for (auto _ : state) {
    last = refresh(root, pool);
    if (!last.ok) {
      state.SkipWithError("refresh failed");
      break;
    }
    timing.ours += last.snapshot_ms + last.scan_ms;
    snapshot_ms += last.snapshot_ms;
    scan_ms += last.scan_ms;
    if (!qor::bench::export_peers::run_peer(state, peer, root, timing.peer)) break;
    ++timing.n;
  }
  timing.report(state);
  if (timing.n > 0) {
    state.counters["snapshot_ms"] = snapshot_ms / static_cast<double>(timing.n);
    state.counters["scan_ms"] = scan_ms / static_cast<double>(timing.n);
  }
  state.counters["files"] = static_cast<double>(last.built_files);
  state.counters["exported_symbols"] = static_cast<double>(last.exported_symbols);
  state.counters["outbound_calls"] = static_cast<double>(last.outbound_calls);
  state.counters["count"] = static_cast<double>(last.count);
  state.counters["threads"] = static_cast<double>(pool_threads());
}

void BM_Rxjs(benchmark::State& state, const char* peer) { refresh_beside(state, projects().rxjs, peer); }
void BM_Generated(benchmark::State& state, const char* peer) {
  refresh_beside(state, projects().generated, peer);
}

// 20,000 files of 50 calls each: chains of calls within and across files, imports by name and
// through namespaces, and a third of the exports dead.
std::vector<manager::FileContribution> recorded_calls() {
  constexpr std::size_t kFiles = 20000, kCalls = 50;
  std::vector<manager::FileContribution> rows(kFiles);
  for (std::size_t i = 0; i < kFiles; ++i) {
    const std::string file = fmt::format("src/m{}/f{}.ts", i / 100, i % 100);
    auto other = [](std::size_t k) { return fmt::format("src/m{}/f{}.ts", k / 100, k % 100); };
    json exports = json::array(), calls = json::array();
    for (int e = 0; e < 6; ++e) {
      exports.push_back({{"symbol", fmt::format("s{}", e)}, {"kind", "function"}, {"line", e + 1},
                         {"is_entry_point", i == 0}});
    }
    for (std::size_t c = 0; c < kCalls; ++c) {
      const std::size_t target = (i * 31 + c * 17 + 1) % kFiles;
      calls.push_back({{"caller_symbol", fmt::format("s{}", c % 4)}, {"file", other(target)},
                       {"symbol", fmt::format("s{}", c % 4)}, {"line", c + 1}});
    }
    json contribution = {{"file", file}, {"exports", exports}, {"internal_calls", calls},
                         {"liveness_roots", i == 0 ? json::array({"<top-level>"}) : json::array()}};
    contribution["imported_exports"] = json::array({{{"file", other((i * 7) % kFiles)}, {"symbol", "s1"}}});
    if (i % 50 == 0) {
      contribution["namespace_imported_exports"] = json::array({{{"file", other((i * 3) % kFiles)}, {"symbol", "s2"}}});
    }
    rows[i].path = file;
    rows[i].contribution = std::move(contribution);
  }
  return rows;
}

void BM_Aggregate(benchmark::State& state) {
  const std::vector<manager::FileContribution> rows = recorded_calls();
  double total = 0;
  std::size_t n = 0, count = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    json report = dc::aggregate(rows, {}, /*entries_by_name=*/true, qor::inspect::scanners::ManifestEntryPoints{}, true);
    total += ms_since(t0);
    count = report["count"].get<std::size_t>();
    ++n;
  }
  state.counters["aggregate_ms"] = n ? total / static_cast<double>(n) : 0;
  state.counters["calls"] = 1'000'000;
  state.counters["count"] = static_cast<double>(count);
}

}  // namespace

BENCHMARK_CAPTURE(BM_Rxjs, ts_unused_exports, "ts-unused-exports")->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(BM_Rxjs, knip, "knip")->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(BM_Generated, ts_unused_exports, "ts-unused-exports")->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_Generated, knip, "knip")->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Aggregate)->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHMARK_MAIN();
