// Dead-code import resolution beside a bare tree-sitter parse of the same files, in the same run,
// on the data-parallel pool:
//   Resolution/rxjs     the TypeScript sources npm rxjs ships under src/ (tools/node_modules);
//   Resolution/Barrels  a generated 20,000-file project: 80 barrels of 100 star re-exports each,
//                       and consumers importing through them by name, by .js specifier and, one in
//                       fifty, through a namespace.
// Counters:
//   resolve_ms       the resolution phase of one scan: every file parsed once for its imports
//                    (its export statements kept for the scan), then every import, default and
//                    namespace import resolved to its defining export and every re-export linked;
//   parse_phase_ms   the part of resolve_ms spent reading, parsing and collecting imports;
//   parse_ms         the floor: each file read and parsed with a fresh tree-sitter parser;
//   ratio            resolve_ms / parse_ms, the goal within 1.5;
//   cpu_ratio        the same over the CPU time of all threads, steadier on a shared machine;
//   parses_per_file  parses made by the resolution phase per file, the goal 1;
//   answered         imports and re-exports that reached an export the tables know.
// The tables (names and default export by file) stand for the call-graph snapshot's and are built
// before the timing: from each file's extraction for rxjs, from the generator for the barrels.
#include <benchmark/benchmark.h>

#include <fmt/format.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_peer.h"
#include "callgraph/file_data.h"
#include "imports/mod/es.h"
#include "imports/mod/specifiers.h"
#include "inspect/categories/dead_code/reexports.h"
#include "inspect/categories/dead_code/resolution.h"
#include "parser/file_stamp.h"
#include "parser/fresh_parse.h"
#include "parser/languages.h"
#include "support/data_parallel.h"

namespace {

namespace fs = std::filesystem;
namespace dc = qor::inspect::scanners::dead_code;
using qor::bench::Clock;
using qor::bench::ms_since;

struct Project {
  fs::path root;
  std::vector<fs::path> files;
  dc::NamesByFile names;
  dc::DefaultExportByFile defaults;
};

// Runs body(i) for every file index on the pool, items taken in order.
template <class Body>
void on_pool(std::size_t count, Body&& body) {
  std::atomic<std::size_t> next{0};
  qor::data_parallel::run_workers([&](std::size_t) {
    for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < count;) body(i);
  });
}

// CPU time of the whole process (every thread), in milliseconds: steadier than the wall clock on
// a machine that others share.
double process_cpu_ms() {
  struct rusage usage;
  ::getrusage(RUSAGE_SELF, &usage);
  auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

qor::parser::LangId lang_of(const fs::path& file) {
  return qor::parser::detect_lang_from_path(file.native()).value_or(qor::parser::LangId::TypeScript);
}

struct Floor {
  double ms = 0;
  double cpu_ms = 0;
};

Floor bare_parse(const Project& p) {
  std::atomic<std::size_t> trees{0};
  const double cpu0 = process_cpu_ms();
  const auto t0 = Clock::now();
  on_pool(p.files.size(), [&](std::size_t i) {
    auto source = qor::parser::read_source_file(p.files[i]);
    if (!source) return;
    if (qor::parser::parse_with_fresh_parser(lang_of(p.files[i]), source->bytes, p.files[i].native())) ++trees;
  });
  Floor out{ms_since(t0), process_cpu_ms() - cpu0};
  benchmark::DoNotOptimize(trees.load());
  return out;
}

struct Resolution {
  double ms = 0;
  double cpu_ms = 0;
  double parse_phase_ms = 0;
  std::size_t parses = 0;
  std::size_t answered = 0;
};

Resolution resolve_all(const Project& p) {
  Resolution out;
  std::atomic<std::size_t> parsed{0}, answered{0};
  const double cpu0 = process_cpu_ms();
  const auto t0 = Clock::now();
  dc::ExportResolver resolver(p.root, p.names, p.defaults);
  // One parse per file: its imports, and its export statements handed to the scan.
  std::vector<std::vector<qor::imports::ImportStatement>> imports(p.files.size());
  on_pool(p.files.size(), [&](std::size_t i) {
    auto source = qor::parser::read_source_file(p.files[i]);
    if (!source) return;
    auto tree = qor::parser::parse_with_fresh_parser(lang_of(p.files[i]), source->bytes, p.files[i].native());
    if (!tree) return;
    ++parsed;
    resolver.adopt_export_statements(p.files[i], *tree, source->bytes);
    imports[i] = qor::imports::parse_es_imports(source->bytes, *tree).imports;
  });
  out.parse_phase_ms = ms_since(t0);
  on_pool(p.files.size(), [&](std::size_t i) {
    const fs::path dir = p.files[i].parent_path();
    auto add = [&](const std::optional<dc::ImportedExportContribution>& r) {
      if (r) ++answered;
    };
    for (const auto& statement : imports[i]) {
      auto target = resolver.resolve_local_import(dir, statement.module_path);
      if (!target) continue;
      if (statement.namespace_import) {
        if (auto entry = resolver.exports_of_file(*target)) {
          for (const std::string& name : *entry->names) add(resolver.resolve_imported_export(*target, name));
          if (resolver.default_export_of_file(*target)) add(resolver.resolve_imported_export(*target, "default"));
        }
      }
      for (const std::string& specifier : statement.names) {
        add(resolver.resolve_imported_export(*target, qor::imports::specifier_name(specifier)));
      }
      if (statement.default_import) add(resolver.resolve_imported_export(*target, "default"));
    }
    answered += dc::reexport_calls(resolver, p.files[i], dc::display_path(p.root, p.files[i])).size();
  });
  out.ms = ms_since(t0);
  out.cpu_ms = process_cpu_ms() - cpu0;
  out.parses = parsed.load() + resolver.files_read();
  out.answered = answered.load();
  return out;
}

void report(benchmark::State& state, const Project& p) {
  if (p.files.empty()) {
    state.SkipWithError("no input files");
    return;
  }
  Floor floor;
  Resolution r;
  for (auto _ : state) {
    floor = bare_parse(p);
    r = resolve_all(p);
  }
  const double parse_ms = floor.ms;
  state.counters["files"] = static_cast<double>(p.files.size());
  state.counters["resolve_ms"] = r.ms;
  state.counters["parse_phase_ms"] = r.parse_phase_ms;
  state.counters["parse_ms"] = parse_ms;
  state.counters["ratio"] = parse_ms > 0 ? r.ms / parse_ms : 0;
  state.counters["cpu_ratio"] = floor.cpu_ms > 0 ? r.cpu_ms / floor.cpu_ms : 0;
  state.counters["parses_per_file"] = static_cast<double>(r.parses) / static_cast<double>(p.files.size());
  state.counters["answered"] = static_cast<double>(r.answered);
  state.counters["threads"] = static_cast<double>(qor::data_parallel::concurrency());
}

void Rxjs(benchmark::State& state) {
  Project p;
  p.root = fs::path(QOR_SOURCE_DIR) / "tools/node_modules/rxjs";
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(p.root / "src", ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file() && it->path().extension() == ".ts") p.files.push_back(it->path());
  }
  std::sort(p.files.begin(), p.files.end());
  for (const fs::path& file : p.files) {
    auto data = qor::callgraph::build_file_data(file);
    if (!data) continue;
    const std::string key = dc::display_path(p.root, file);
    for (const std::string& name : data->exported_symbols) p.names[key].insert(name);
    if (data->default_export) p.defaults[key] = *data->default_export;
  }
  report(state, p);
}

constexpr int kBarrels = 80;
constexpr int kComponents = 100;
constexpr int kFiles = 20000;

void write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

Project make_barrels(const fs::path& root) {
  Project p;
  p.root = root;
  for (int d = 0; d < kBarrels; ++d) {
    std::string barrel;
    const std::string dir = fmt::format("feat{}", d);
    for (int k = 0; k < kComponents; ++k) {
      barrel += fmt::format("export * from './c{}';\n", k);
      const std::string file = fmt::format("{}/c{}.ts", dir, k);
      write(root / file, fmt::format("export function f{0}_{1}(x: number): number {{\n  return x + {1};\n}}\n"
                                     "export const v{0}_{1} = {1};\n",
                                     d, k));
      p.files.push_back(root / file);
      for (const std::string& name : {fmt::format("f{}_{}", d, k), fmt::format("v{}_{}", d, k)}) {
        p.names[file].insert(name);
        p.names[dir + "/index.ts"].insert(name);
      }
    }
    write(root / dir / "index.ts", barrel);
    p.files.push_back(root / dir / "index.ts");
  }
  for (int j = 0; static_cast<int>(p.files.size()) < kFiles; ++j) {
    const int d1 = j % kBarrels, d2 = (j * 7 + 3) % kBarrels, k1 = j % kComponents, k2 = (j * 13) % kComponents;
    std::string text = fmt::format("import {{ f{0}_{1} }} from '../../feat{0}/index.js';\n"
                                   "import {{ v{2}_{3} as value }} from '../../feat{2}';\n",
                                   d1, k1, d2, k2);
    if (j % 50 == 0) text += fmt::format("import * as all from '../../feat{}';\n", (j / 50) % kBarrels);
    text += fmt::format("export function use{0}(): number {{\n  return f{1}_{2}(value);\n}}\n", j, d1, k1);
    const std::string file = fmt::format("app/g{}/m{}.ts", j / 500, j);
    write(root / file, text);
    p.files.push_back(root / file);
    p.names[file].insert(fmt::format("use{}", j));
  }
  return p;
}

void Barrels(benchmark::State& state) {
  const char* env = std::getenv("QOR_BENCH_DIR");
  const fs::path root = (env ? fs::path(env) : fs::temp_directory_path()) / "qor-dead-code-resolution-bench";
  fs::remove_all(root);
  const Project p = make_barrels(fs::weakly_canonical(root));
  report(state, p);
  fs::remove_all(root);
}

}  // namespace

BENCHMARK(Rxjs)->Name("Resolution/rxjs")->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(Barrels)->Name("Resolution/Barrels")->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
