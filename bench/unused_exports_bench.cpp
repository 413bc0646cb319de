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
#include "callgraph/entry_points.h"
#include "inspect/scanners/unused_exports/scan.h"
#include "inspect/worker_pool.h"

namespace {

namespace fs = std::filesystem;
namespace ue = qor::inspect::scanners::unused_exports;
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
    base_ = fs::temp_directory_path() / ("qor-ue-bench-" + std::to_string(::getpid()));
    rxjs = base_ / "rxjs";
    project_files(rxjs);
    fs::copy(kTools / "rxjs/src", rxjs / "src", fs::copy_options::recursive);
    generated = base_ / "generated";
    project_files(generated);
    std::size_t files = 20000;
    if (const char* n = std::getenv("QOR_BENCH_UE_FILES")) files = std::stoul(n);
    const std::size_t per_dir = 100;
    const std::size_t dirs = (files + per_dir - 1) / per_dir;
    std::string index;
    for (std::size_t i = 0; i < files; ++i) {
      const std::size_t d = i / per_dir, f = i % per_dir;
      const std::size_t a = (i * 7 + 13) % files, b = (i * 31 + 5) % files;
      auto rel = [&](std::size_t k) { return "m" + std::to_string(k / per_dir) + "/f" + std::to_string(k % per_dir); };
      std::string s;
      s += "import { used" + std::to_string(a % 3) + " } from \"../" + rel(a) + "\";\n";
      s += "import * as ns from \"@/" + rel(b) + "\";\n";
      s += "import def from \"./f" + std::to_string((f + 1) % per_dir) + "\";\n";
      for (int k = 0; k < 3; ++k) {
        s += "export function used" + std::to_string(k) + "(x: number): number {\n  return x + " +
             std::to_string(k) + ";\n}\n";
      }
      s += "export const spare" + std::to_string(i) + " = 1;\n";
      s += "export interface Shape" + std::to_string(i) + " { size: number }\n";
      s += "export default function main(): number {\n  return ns.used1(2) + def();\n}\n";
      write(generated / "src" / ("m" + std::to_string(d)) / ("f" + std::to_string(f) + ".ts"), s);
      if (i < 10) index += "export { used2 } from \"./" + rel(i) + "\";\n";
    }
    (void)dirs;
    write(generated / "src/index.ts", index);
  }
  ~Projects() {
    std::error_code ec;
    fs::remove_all(base_, ec);
  }
  fs::path base_;
};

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
  qor::process::Options o;
  o.cwd = root;
  o.timeout = std::chrono::minutes(30);
  const std::vector<std::string> args =
      peer == "knip" ? std::vector<std::string>{"--include", "exports,types", "--no-progress", "--reporter", "compact"}
                     : std::vector<std::string>{"tsconfig.json"};
  const std::string program = (kTools / ".bin" / peer).string();
  std::size_t count = 0;
  // One untimed pass first: the peer runs right after ours, so ours must not be the one paying for
  // a cold page cache.
  (void)ue::scan(job_for(root), pool);
  for (auto _ : state) {
    auto t0 = Clock::now();
    qor::inspect::manager::CategoryOutcome outcome = ue::scan(job_for(root), pool);
    timing.ours += ms_since(t0);
    if (!outcome.result) {
      state.SkipWithError("scan failed");
      break;
    }
    count = outcome.result->report["count"].get<std::size_t>();
    t0 = Clock::now();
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
  state.counters["count"] = static_cast<double>(count);
  state.counters["threads"] = static_cast<double>(pool_threads());
}

void BM_Rxjs(benchmark::State& state, const char* peer) { refresh_beside(state, Projects::get().rxjs, peer); }
void BM_Generated(benchmark::State& state, const char* peer) {
  refresh_beside(state, Projects::get().generated, peer);
}

void BM_Aggregate(benchmark::State& state) {
  const fs::path root = Projects::get().generated;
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
