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
#include "inspect/manager/dead_code_snapshot.h"
#include "inspect/scanners/dead_code/scan.h"
#include "inspect/worker_pool.h"

namespace {

namespace fs = std::filesystem;
namespace dc = qor::inspect::scanners::dead_code;
namespace manager = qor::inspect::manager;
using nlohmann::json;
using qor::bench::Clock;
using qor::bench::ms_since;

const fs::path kTools = fs::path(QOR_SOURCE_DIR) / "tools/node_modules";

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

void project_files(const fs::path& root) {
  write(root / "package.json", R"({"name":"bench-project","private":true,"main":"src/index.ts"})");
  write(root / "tsconfig.json",
        R"({"compilerOptions":{"baseUrl":".","target":"es2020","module":"esnext","moduleResolution":"node",)"
        R"("strict":false,"paths":{"@/*":["./src/*"]}},"include":["src"]})");
}

class Projects {
 public:
  static Projects& get() {
    static Projects p;
    return p;
  }
  fs::path rxjs, generated;

 private:
  Projects() {
    const char* env = std::getenv("QOR_BENCH_DIR");
    base_ = (env ? fs::path(env) : fs::temp_directory_path()) / ("qor-dc-bench-" + std::to_string(::getpid()));
    rxjs = base_ / "rxjs";
    project_files(rxjs);
    fs::copy(kTools / "rxjs/src", rxjs / "src", fs::copy_options::recursive);
    generated = base_ / "generated";
    project_files(generated);
    std::size_t files = 20000;
    if (const char* n = std::getenv("QOR_BENCH_DC_FILES")) files = std::stoul(n);
    const std::size_t per_dir = 100;
    std::string index;
    for (std::size_t i = 0; i < files; ++i) {
      const std::size_t d = i / per_dir, f = i % per_dir;
      const std::size_t a = (i * 7 + 13) % files, b = (i * 31 + 5) % files;
      auto rel = [&](std::size_t k) { return fmt::format("m{}/f{}", k / per_dir, k % per_dir); };
      std::string s;
      s += fmt::format("import {{ used{} }} from \"../{}\";\n", a % 3, rel(a));
      s += fmt::format("import * as ns from \"@/{}\";\n", rel(b));
      s += fmt::format("import def from \"./f{}\";\n", (f + 1) % per_dir);
      for (int k = 0; k < 3; ++k) {
        s += fmt::format("export function used{0}(x: number): number {{\n  return x + {0};\n}}\n", k);
      }
      s += fmt::format("export const spare{} = 1;\n", i);
      s += fmt::format("export interface Shape{} {{ size: number }}\n", i);
      s += fmt::format("export default function main(): number {{\n  return ns.used1(used{}(2)) + def();\n}}\n", a % 3);
      write(generated / "src" / fmt::format("m{}", d) / fmt::format("f{}.ts", f), s);
      if (i < 10) index += fmt::format("export {{ used2 }} from \"./{}\";\n", rel(i));
    }
    write(generated / "src/index.ts", index);
  }
  ~Projects() {
    std::error_code ec;
    fs::remove_all(base_, ec);
  }
  fs::path base_;
};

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
  qor::process::Options o;
  o.cwd = root;
  o.timeout = std::chrono::minutes(30);
  const std::vector<std::string> args =
      peer == "knip" ? std::vector<std::string>{"--include", "exports,types", "--no-progress", "--reporter", "compact"}
                     : std::vector<std::string>{"tsconfig.json"};
  const std::string program = (kTools / ".bin" / peer).string();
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
    const auto t0 = Clock::now();
    auto out = qor::process::run(program, args, o);
    timing.peer += ms_since(t0);
    // Both peers exit 1 when they find something.
    if (!out || (!out->success() && out->exit_code != 1)) {
      state.SkipWithError((peer + " failed").c_str());
      break;
    }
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

void BM_Rxjs(benchmark::State& state, const char* peer) { refresh_beside(state, Projects::get().rxjs, peer); }
void BM_Generated(benchmark::State& state, const char* peer) {
  refresh_beside(state, Projects::get().generated, peer);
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
    json report = dc::aggregate(rows, {}, qor::inspect::scanners::ManifestEntryPoints{}, true);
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
