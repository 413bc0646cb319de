// The reverse index of consumers on a generated 5,000-file TypeScript project (the default
// max_callgraph_files): 1,500 modules with default exports and same-file helper calls, 375
// barrels re-exporting them (`export *` and `export { a as b }`), 3,119 callers using named,
// aliased, namespace, barrel and default imports and calling themselves. In the same run:
//   BareParse     the floor: every file read and parsed by tree-sitter, in parallel on the same
//                 process-wide pool, one parser per worker
//   ParseWalk     BareParse plus one cursor walk that visits every node of every tree and reads
//                 its kind: what finding the calls needs at the least
//   BuildDrop     the call data of every file built on the same pool and dropped at once: what
//                 building it costs without keeping it
//   Extract       the call data of every file (symbols, calls, imports, exports), extracted on
//                 the same pool into a new graph, which keeps it: the first step of ColdBuild
//   ColdBuild     build_reverse_index on a new graph: every file extracted, every call resolved;
//                 the graph is freed inside the timing (free_ms: that part alone)
//   Rebuild       build_reverse_index after one file was invalidated (one extraction, the whole
//                 resolution pass)
//   TraceDepth5   a data-flow trace with maximum depth 5 through a chain of six caller files
// QOR_BENCH_ROOT=<dir> makes ColdBuild index that directory; QOR_BENCH_DUMP=<file> writes the
// index it built there as text, to compare two builds of the code.
// The ratio ColdBuild / BareParse is printed after the table (the goal is at most 1.5). Under
// `taskset -c 0` the same ratios compare the work itself, the pool's scaling left out.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <tree_sitter/api.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_times.h"
#include "callgraph/call_graph.h"
#include "callgraph/data_flow.h"
#include "callgraph/file_data.h"
#include "callgraph/fs_probe.h"
#include "parser/file_parser.h"
#include "parser/file_stamp.h"
#include "parser/languages.h"
#include "support/data_parallel.h"

namespace {

namespace fs = std::filesystem;

constexpr int kModules = 1500;
constexpr int kBarrels = kModules / 4;
constexpr int kCallers = 5000 - kModules - kBarrels - 6;
constexpr int kChain = 6;

class Project {
 public:
  Project() {
    std::string tmpl = (fs::temp_directory_path() / "qor-reverse-index-bench-XXXXXX").string();
    root_ = fs::canonical(fs::path(::mkdtemp(tmpl.data())));
    fs::create_directories(root_ / "lib");
    fs::create_directories(root_ / "app");
    for (int m = 0; m < kModules; ++m) {
      const std::string n = std::to_string(m);
      std::ofstream(root_ / "lib" / ("m" + n + ".ts"))
          << "function helper" << n << "(v: number): number {\n  return v > 0 ? helper" << n << "(v - 1) : 0;\n}\n"
          << "export function f" << n << "(x: number): number {\n  return helper" << n << "(x) + " << n << ";\n}\n"
          << "export function g" << n << "(y: number): number {\n  return f" << n << "(y) - 1;\n}\n"
          << "export default function (z: number): number {\n  return g" << n << "(z);\n}\n";
    }
    for (int b = 0; b < kBarrels; ++b) {
      std::ofstream out(root_ / "lib" / ("barrel" + std::to_string(b) + ".ts"));
      for (int k = 0; k < 4; ++k) {
        const std::string n = std::to_string(4 * b + k);
        out << "export * from './m" << n << "';\n";
        out << "export { g" << n << " as alias" << n << " } from './m" << n << "';\n";
      }
    }
    for (int c = 0; c < kCallers; ++c) {
      const int a = (c * 7) % kModules, b = (c * 13 + 1) % kModules, d = (c * 17 + 2) % kModules,
                e = (c * 19 + 3) % kModules;
      const auto barrel = [](int m) { return "../lib/barrel" + std::to_string(m / 4); };
      std::ofstream(root_ / "app" / ("c" + std::to_string(c) + ".ts"))
          << "import { f" << a << " } from '" << barrel(a) << "';\n"
          << "import { alias" << b << " } from '" << barrel(b) << "';\n"
          << "import * as ns from '" << barrel(d) << "';\n"
          << "import { g" << e << " as h } from '../lib/m" << e << "';\n"
          << "import D from '../lib/m" << a << "';\n"
          << "export function run(n: number): number {\n  const k = n;\n  if (k > 9) return run(k - 1);\n"
          << "  return f" << a << "(k) + alias" << b << "(k) + ns.f" << d << "(k) + h(k) + D(k) + local(k);\n}\n"
          << "function local(q: number): number {\n  return q * 2;\n}\n";
    }
    // step0 -> step1 -> ... -> step5: a value passed along six files, for the depth-5 trace.
    for (int s = 0; s < kChain; ++s) {
      std::ofstream out(root_ / "app" / ("step" + std::to_string(s) + ".ts"));
      if (s + 1 < kChain) out << "import { step" << s + 1 << " } from './step" << s + 1 << "';\n";
      out << "export function step" << s << "(value: number): number {\n  const carried = value;\n";
      if (s + 1 < kChain) out << "  return step" << s + 1 << "(carried);\n";
      out << "  return carried;\n}\n";
    }
    for (const auto& e : fs::recursive_directory_iterator(root_)) {
      if (e.is_regular_file()) files_.push_back(e.path());
    }
  }
  ~Project() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const fs::path& root() const { return root_; }
  const std::vector<fs::path>& files() const { return files_; }

 private:
  fs::path root_;
  std::vector<fs::path> files_;
};

const Project& project() {
  static Project p;
  return p;
}

// Every project file read and parsed on the data-parallel pool, one parser per worker; each tree
// is handed to `on_tree` on its worker.
template <class OnTree>
void parse_every_file(OnTree&& on_tree) {
  const auto& files = project().files();
  std::atomic<std::size_t> next{0};
  qor::data_parallel::run_workers([&](std::size_t) {
    TSParser* parser = ts_parser_new();
    ts_parser_set_language(parser, qor::parser::grammar_for_lang(qor::parser::LangId::TypeScript));
    for (std::size_t i; (i = next.fetch_add(1)) < files.size();) {
      auto source = qor::parser::read_source_file(files[i]);
      if (!source) continue;
      qor::parser::Tree tree = qor::parser::parse_text(parser, source->bytes);
      on_tree(tree);
    }
    ts_parser_delete(parser);
  });
}

void BareParse(benchmark::State& state) {
  for (auto _ : state) {
    parse_every_file([](const qor::parser::Tree& tree) { benchmark::DoNotOptimize(tree.get()); });
  }
  state.counters["files"] = static_cast<double>(project().files().size());
}

void ParseWalk(benchmark::State& state) {
  std::atomic<std::size_t> kinds{0};
  for (auto _ : state) {
    parse_every_file([&](const qor::parser::Tree& tree) {
      std::size_t sum = 0;
      TSTreeCursor cursor = ts_tree_cursor_new(ts_tree_root_node(tree.get()));
      for (bool more = true; more;) {
        sum += ts_node_symbol(ts_tree_cursor_current_node(&cursor));
        if (ts_tree_cursor_goto_first_child(&cursor) || ts_tree_cursor_goto_next_sibling(&cursor)) continue;
        more = false;
        while (!more && ts_tree_cursor_goto_parent(&cursor)) more = ts_tree_cursor_goto_next_sibling(&cursor);
      }
      ts_tree_cursor_delete(&cursor);
      kinds.fetch_add(sum, std::memory_order_relaxed);
    });
  }
  benchmark::DoNotOptimize(kinds.load());
  state.counters["files"] = static_cast<double>(project().files().size());
}

void BuildDrop(benchmark::State& state) {
  const auto& files = project().files();
  std::atomic<std::size_t> built{0};
  for (auto _ : state) {
    std::atomic<std::size_t> next{0};
    qor::data_parallel::run_workers([&](std::size_t) {
      for (std::size_t i; (i = next.fetch_add(1)) < files.size();) {
        if (qor::callgraph::build_file_data(files[i])) built.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  benchmark::DoNotOptimize(built.load());
  state.counters["files"] = static_cast<double>(files.size());
}

void Extract(benchmark::State& state) {
  for (auto _ : state) {
    auto graph = std::make_unique<qor::callgraph::CallGraph>(project().root());
    // With the file-system answers cached for the run, as the build has them.
    qor::callgraph::ProbeCache probes;
    qor::callgraph::ProbeScope scope(probes);
    graph->extract_files(graph->project_files());
    state.PauseTiming();
    graph.reset();
    state.ResumeTiming();
  }
  state.counters["files"] = static_cast<double>(project().files().size());
}

std::size_t edges(qor::callgraph::CallGraph& graph) {
  std::size_t n = 0;
  for (const auto& [file, symbols] : *graph.reverse_index()) {
    for (const auto& [symbol, consumers] : symbols) n += consumers.size();
  }
  return n;
}

// With QOR_BENCH_ROOT set, ColdBuild indexes that directory instead of the generated project.
fs::path cold_root() {
  const char* other = std::getenv("QOR_BENCH_ROOT");
  return other ? fs::canonical(other) : project().root();
}

// With QOR_BENCH_DUMP set, the index is written there as text, paths below the project's root,
// so that two builds of the code can be shown to give the same index.
void dump(qor::callgraph::CallGraph& graph, const char* to) {
  const std::string root = cold_root().native() + "/";
  auto below = [&](const fs::path& p) { return p.native().starts_with(root) ? p.native().substr(root.size()) : p.native(); };
  std::ofstream out(to);
  for (const auto& [file, symbols] : *graph.reverse_index()) {
    for (const auto& [symbol, consumers] : symbols) {
      for (const auto& c : consumers) {
        out << below(file) << '\t' << symbol << '\t' << below(*c.file) << '\t' << *c.symbol << '\t' << c.line << '\t'
            << c.via_import << '\n';
      }
    }
  }
}

void ColdBuild(benchmark::State& state) {
  std::size_t n = 0;
  double free_ms = 0;
  for (auto _ : state) {
    auto graph = std::make_unique<qor::callgraph::CallGraph>(cold_root());
    if (!graph->build_reverse_index(5000)) throw std::runtime_error("project too large");
    state.PauseTiming();
    n = edges(*graph);
    if (const char* to = std::getenv("QOR_BENCH_DUMP")) dump(*graph, to);
    state.ResumeTiming();
    const auto freeing = std::chrono::steady_clock::now();
    graph.reset();
    free_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - freeing).count();
  }
  state.counters["edges"] = static_cast<double>(n);
  state.counters["free_ms"] = free_ms / static_cast<double>(state.iterations());
}

void Rebuild(benchmark::State& state) {
  qor::callgraph::CallGraph graph(project().root());
  if (!graph.build_reverse_index(5000)) throw std::runtime_error("project too large");
  for (auto _ : state) {
    graph.invalidate_file(project().root() / "lib" / "m7.ts");
    if (!graph.build_reverse_index(5000)) throw std::runtime_error("project too large");
  }
  state.counters["edges"] = static_cast<double>(edges(graph));
}

void TraceDepth5(benchmark::State& state) {
  qor::callgraph::CallGraph graph(project().root());
  const fs::path origin = project().root() / "app" / "step0.ts";
  if (!graph.build_file(origin)) throw std::runtime_error("origin not extracted");
  std::size_t hops = 0;
  for (auto _ : state) {
    std::vector<qor::callgraph::DataFlowHop> found;
    bool limited = false;
    qor::callgraph::TraceVisited visited;
    qor::callgraph::trace_data_flow(graph, origin, "step0", "value", 5, 0, found, limited, visited);
    hops = found.size();
  }
  state.counters["hops"] = static_cast<double>(hops);
}

}  // namespace

int main(int argc, char** argv) {
  project();
  benchmark::RegisterBenchmark("BareParse", BareParse)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
  benchmark::RegisterBenchmark("ParseWalk", ParseWalk)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
  benchmark::RegisterBenchmark("BuildDrop", BuildDrop)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
  benchmark::RegisterBenchmark("Extract", Extract)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
  benchmark::RegisterBenchmark("ColdBuild", ColdBuild)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
  benchmark::RegisterBenchmark("Rebuild", Rebuild)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
  benchmark::RegisterBenchmark("TraceDepth5", TraceDepth5)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
  benchmark::Initialize(&argc, argv);
  qor::bench::TimesReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto& t = reporter.times;
  if (t.count("BareParse") && t.count("ColdBuild") && t["BareParse"] > 0) {
    std::cout << "build_reverse_index (cold) / parallel bare parse = " << t["ColdBuild"] / t["BareParse"]
              << " (goal: at most 1.5)\n";
  }
  if (t.count("BareParse") && t["BareParse"] > 0) {
    for (const char* step : {"ParseWalk", "BuildDrop", "Extract"}) {
      if (t.count(step)) std::cout << "  " << step << " / parallel bare parse = " << t[step] / t["BareParse"] << "\n";
    }
  }
  return 0;
}
