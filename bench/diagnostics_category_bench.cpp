// The diagnostics category of inspections, in process.
//
// OnDemandTs200: a 200-file TypeScript project (a chain of imports, every tenth file with a type
// error); each iteration starts from a fresh language-server manager, so the time is a cold
// on-demand run until its section is complete (server start, 200 pulls), beside `tsc --noEmit`
// over the same project. The goal is within 2x.
//
// StoredRoad100k: a store of 100,000 diagnostics (1,000 TypeScript files under a tsconfig.json,
// 100 each); each iteration builds the stored road's result and its section, beside the
// lsp_diagnostics listing of everything stored (its stored report) over the same store. The goal is
// within 1.2x.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "bench_lsp.h"
#include "bench_peer.h"
#include "inspect/categories/diagnostics/diagnostics.h"
#include "lsp/diagnostics_report.h"

namespace {

namespace fs = std::filesystem;
using namespace qor;
namespace dc = qor::inspect::diagnostics_category;

using bench::kTools;

fs::path temp_root(const char* name) {
  std::string tmpl = std::string("/tmp/") + name + "-XXXXXX";
  return fs::canonical(::mkdtemp(tmpl.data()));
}

fs::path make_ts_project(int files) {
  const fs::path root = temp_root("qor-diag-bench-ts");
  std::ofstream(root / "tsconfig.json") << R"({"compilerOptions": {"strict": true, "noEmit": true}, "include": ["src"]})";
  fs::create_directories(root / "src");
  for (int i = 0; i < files; ++i) {
    std::string s = i > 0 ? "import { v" + std::to_string(i - 1) + " } from \"./m" + std::to_string(i - 1) + "\";\n" : "";
    s += "export const v" + std::to_string(i) + ": number = " + (i > 0 ? "v" + std::to_string(i - 1) : "1") + ";\n";
    if (i % 10 == 0) s += "export const bad" + std::to_string(i) + ": string = v" + std::to_string(i) + ";\n";
    std::ofstream(root / "src" / ("m" + std::to_string(i) + ".ts")) << s;
  }
  return root;
}

void OnDemandTs200(benchmark::State& state) {
  if (!fs::exists(kTools / "typescript-language-server") || !fs::exists(kTools / "tsc")) {
    state.SkipWithError("typescript-language-server or tsc not installed (scripts/bootstrap)");
    return;
  }
  const fs::path root = make_ts_project(200);
  const config::Config cfg = bench::lsp_config_for(root);
  bench::PeerTiming timing;
  std::uint64_t incomplete = 0;
  std::size_t files_answered = 0;
  for (auto _ : state) {
    {
      lsp::manager::LspManager manager(std::make_shared<lsp::manager::ChildRegistry>());
      const auto t0 = bench::Clock::now();
      auto r = dc::run_diagnostics_category(manager, cfg, root, {root / "src"});
      timing.ours += bench::ms_since(t0);
      if (!dc::is_complete(r)) ++incomplete;
      files_answered = manager.diagnostics.size();
      lsp::manager::shutdown_all(manager);
    }
    // tsc reports the type errors with exit status 2.
    const auto t0 = bench::Clock::now();
    (void)process::run((kTools / "tsc").string(), {"--noEmit", "-p", root.string()});
    timing.peer += bench::ms_since(t0);
    ++timing.n;
  }
  timing.report(state);
  // A run the budget cut: its time is the budget, and files_answered tells how far it got.
  state.counters["incomplete_runs"] = static_cast<double>(incomplete);
  state.counters["files_answered"] = static_cast<double>(files_answered);
  fs::remove_all(root);
}
BENCHMARK(OnDemandTs200)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void StoredRoad100k(benchmark::State& state) {
  const fs::path root = temp_root("qor-diag-bench-store");
  std::ofstream(root / "tsconfig.json") << R"({"include": ["src"]})";
  fs::create_directories(root / "src");
  lsp::manager::LspManager manager(std::make_shared<lsp::manager::ChildRegistry>());
  const lsp::manager::ServerKey key{lsp::manager::ServerKind::Builtin::TypeScript, root};
  for (int f = 0; f < 1000; ++f) {
    const fs::path file = root / "src" / ("f" + std::to_string(f) + ".ts");
    std::ofstream(file) << "";
    std::vector<lsp::diagnostics::StoredDiagnostic> list(100);
    for (int i = 0; i < 100; ++i) {
      auto& d = list[i];
      d.file = file;
      d.line = d.end_line = static_cast<std::uint32_t>(100 - i);
      d.column = d.end_column = 1;
      d.severity = static_cast<lsp::diagnostics::StoredSeverity>(i % 4);
      d.message = "Type 'number' is not assignable to type 'string' (" + std::to_string(i) + ")";
      d.source = "typescript";
    }
    manager.diagnostics.publish(key, file, std::move(list), std::nullopt, std::nullopt);
  }
  bench::PeerTiming timing;
  std::size_t ours_items = 0, peer_items = 0;
  for (auto _ : state) {
    auto t0 = bench::Clock::now();
    auto r = dc::stored_diagnostics_category(manager, root);
    auto section = dc::section_json(r, root);
    timing.ours += bench::ms_since(t0);
    ours_items = section["items"].size();
    benchmark::DoNotOptimize(section);

    t0 = bench::Clock::now();
    auto listing = lsp::diagnostics_report::stored_report(manager, std::nullopt);
    timing.peer += bench::ms_since(t0);
    peer_items = listing["diagnostics"].size();
    benchmark::DoNotOptimize(listing);
    ++timing.n;
  }
  timing.report(state);
  state.counters["ours_items"] = static_cast<double>(ours_items);
  state.counters["peer_items"] = static_cast<double>(peer_items);
  fs::remove_all(root);
}
BENCHMARK(StoredRoad100k)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
