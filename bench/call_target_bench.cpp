// Call-target resolution through the in-memory call graph on a generated 2,000-file TypeScript
// project (800 modules, 200 barrels re-exporting them with `export *` and `export { a as b }`,
// 1,000 callers using named, aliased, namespace and barrel imports), beside TypeScript's language
// service (getDefinitionAtPosition, from bench/call_target_peer.js) on 1,000 of the same calls:
//   ResolveCold   a new graph per pass: every caller and module extracted on the way
//   ResolveWarm   the same graph again: extraction cached, re-export hops still read from disk
// Counters: ours_us and peer_us per call (the peer warm, its program built before timing),
// ratio = peer / ours per call (the goal is at least 20 warm), differ = the compared calls whose
// answers are not the same file and name (each printed to stderr once).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "bench_peer.h"
#include "callgraph/call_graph.h"
#include "support/process.h"

namespace {

namespace fs = std::filesystem;

constexpr int kModules = 800;
constexpr int kBarrels = 200;
constexpr int kCallers = 1000;
constexpr std::size_t kPeerCalls = 1000;

class Project {
 public:
  Project() {
    std::string tmpl = (fs::temp_directory_path() / "qor-call-target-bench-XXXXXX").string();
    root_ = fs::canonical(fs::path(::mkdtemp(tmpl.data())));
    fs::create_directories(root_ / "lib");
    fs::create_directories(root_ / "app");
    for (int m = 0; m < kModules; ++m) {
      const std::string n = std::to_string(m);
      std::ofstream(root_ / "lib" / ("m" + n + ".ts"))
          << "export function f" << n << "() { return " << n << "; }\nexport function g" << n << "() { return -" << n
          << "; }\n";
    }
    // Barrel b re-exports modules 4b..4b+3 whole and aliases their f functions.
    for (int b = 0; b < kBarrels; ++b) {
      std::ofstream out(root_ / "lib" / ("barrel" + std::to_string(b) + ".ts"));
      for (int k = 0; k < 4; ++k) {
        const std::string n = std::to_string(4 * b + k);
        out << "export * from './m" << n << "';\n";
        out << "export { f" << n << " as alias" << n << " } from './m" << n << "';\n";
      }
    }
    for (int c = 0; c < kCallers; ++c) {
      const int a = (c * 7) % kModules, b = (c * 13 + 1) % kModules, d = (c * 17 + 2) % kModules,
                e = (c * 19 + 3) % kModules;
      const auto barrel = [](int m) { return "../lib/barrel" + std::to_string(m / 4); };
      const fs::path file = root_ / "app" / ("c" + std::to_string(c) + ".ts");
      std::ofstream(file) << "import { f" << a << " } from '" << barrel(a) << "';\n"
                          << "import { alias" << b << " } from '" << barrel(b) << "';\n"
                          << "import * as ns from '" << barrel(d) << "';\n"
                          << "import { g" << e << " as h } from '../lib/m" << e << "';\n"
                          << "export function run() {\n  f" << a << "();\n  alias" << b << "();\n  ns.f" << d
                          << "();\n  h();\n}\n";
      callers_.push_back(file);
    }
  }
  ~Project() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const fs::path& root() const { return root_; }
  const std::vector<fs::path>& callers() const { return callers_; }

 private:
  fs::path root_;
  std::vector<fs::path> callers_;
};

const Project& project() {
  static Project p;
  return p;
}

struct Call {
  fs::path file;
  std::uint32_t name_offset = 0;  // where the called name starts, for the peer's query
  qor::callgraph::CallTarget target;
};

// Resolves every call of every caller through `graph`.
std::vector<Call> resolve_all(qor::callgraph::CallGraph& graph) {
  std::vector<Call> calls;
  for (const fs::path& caller : project().callers()) {
    auto data = graph.build_file(caller);
    if (!data) throw std::runtime_error(data.error().message());
    for (const auto& [symbol, sites] : (*data)->calls_by_symbol) {
      for (const auto& site : sites) {
        calls.push_back({caller, static_cast<std::uint32_t>(site.byte_start + site.full_ref.size() - site.short_name.size()),
                         graph.resolve_call_target(caller, site.full_ref, site.short_name,
                                                   (*data)->import_block.imports)});
      }
    }
  }
  return calls;
}

struct PeerRun {
  double ms = 0;
  nlohmann::json answers;
};

PeerRun run_peer(const std::vector<Call>& calls) {
  nlohmann::json queries = nlohmann::json::array();
  for (std::size_t i = 0; i < calls.size() && i < kPeerCalls; ++i) {
    queries.push_back({calls[i].file.string(), calls[i].name_offset});
  }
  const fs::path file = fs::temp_directory_path() / "qor-call-target-queries.json";
  std::ofstream(file) << queries.dump();
  qor::process::Options o;
  o.timeout = std::chrono::minutes(10);
  auto r = qor::process::run("node",
                             {std::string(QOR_SOURCE_DIR) + "/bench/call_target_peer.js",
                              std::string(QOR_SOURCE_DIR) + "/tools/node_modules", project().root().string(),
                              file.string()},
                             o);
  fs::remove(file);
  if (!r || !r->success()) throw std::runtime_error("peer failed: " + (r ? r->err : r.error().message));
  auto out = nlohmann::json::parse(r->out);
  return {out["ms"].get<double>(), out["answers"]};
}

// The compared calls whose answers differ; each printed once per process.
std::size_t count_differences(const std::vector<Call>& calls, const nlohmann::json& answers) {
  static bool printed = false;
  std::size_t differ = 0;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    std::string ours = "unresolved";
    if (const auto* r = std::get_if<qor::callgraph::Resolved>(&calls[i].target)) ours = r->file.string() + " " + r->symbol;
    std::string theirs = "none";
    if (answers[i].is_array()) theirs = answers[i][0].get<std::string>() + " " + answers[i][1].get<std::string>();
    if (ours == theirs) continue;
    ++differ;
    if (!printed) std::cerr << "differs at " << calls[i].file.string() << "@" << calls[i].name_offset << ": qor " << ours
                            << ", typescript " << theirs << "\n";
  }
  printed = true;
  return differ;
}

void run(benchmark::State& state, bool warm) {
  const Project& p = project();
  std::optional<qor::callgraph::CallGraph> graph;
  if (warm) {
    graph.emplace(p.root());
    resolve_all(*graph);
  }
  double ours_ms = 0;
  std::vector<Call> calls;
  std::size_t passes = 0;
  for (auto _ : state) {
    if (!warm) graph.emplace(p.root());
    const auto t0 = qor::bench::Clock::now();
    calls = resolve_all(*graph);
    ours_ms += qor::bench::ms_since(t0);
    ++passes;
  }
  const PeerRun peer = run_peer(calls);
  const double ours_us = ours_ms * 1000.0 / static_cast<double>(passes * calls.size());
  const double peer_us = peer.ms * 1000.0 / static_cast<double>(peer.answers.size());
  state.counters["calls"] = static_cast<double>(calls.size());
  state.counters["ours_us"] = ours_us;
  state.counters["peer_us"] = peer_us;
  state.counters["ratio"] = peer_us / ours_us;
  state.counters["differ"] = static_cast<double>(count_differences(calls, peer.answers));
}

void ResolveCold(benchmark::State& state) { run(state, false); }
BENCHMARK(ResolveCold)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

void ResolveWarm(benchmark::State& state) { run(state, true); }
BENCHMARK(ResolveWarm)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
