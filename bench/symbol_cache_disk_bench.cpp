// symbols.bin against a generated project of N TypeScript files (12 symbols each):
//   SymbolsBinPersist/N   write the whole cache (encode, lock, temporary file, fsync, rename)
//   SymbolsBinLoad/N      read and decode the file and check every entry against its file
//                         (a path resolution and a stat each; no file is touched, so no hashing)
//   ParseProject/N        what loading saves: extracting the same files through the symbol cache
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "parser/file_parser.h"
#include "parser/symbol_cache.h"
#include "storage/layout.h"
#include "symbol_cache_disk/symbol_cache_disk.h"

namespace {

namespace fs = std::filesystem;
// Names the cache's folder under the storage directory. persist, load and symbol_cache_dir must
// all get the same key, or the benchmarks would write one file and look for another.
constexpr std::string_view kKey = "0123456789abcdef";

// Owns a temporary tree for one benchmark run and deletes it on destruction. Sources and cache
// storage are sibling folders under base, so writing symbols.bin adds nothing to the project being
// parsed.
struct Project {
  explicit Project(int files) {
    std::string tmpl = (fs::temp_directory_path() / "qor-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    // Resolves symlinks in the temporary path first, so root, storage and every entry of paths
    // share one canonical prefix.
    base = fs::canonical(tmpl);
    root = base / "project";
    storage = base / "storage";
    fs::create_directories(storage);
    for (int i = 0; i < files; ++i) {
      // Integer division puts at most 100 files in a folder: file 250 becomes pkg2/file250.ts.
      fs::path p = root / fmt::format("pkg{}", i / 100) / fmt::format("file{}.ts", i);
      fs::create_directories(p.parent_path());
      std::ofstream out(p);
      out << fmt::format("export interface Shape{0} {{ area(): number; name: string }}\n", i);
      // {0} reuses the file number, so type names differ between files; doubled braces are fmt's
      // escape for literal ones.
      out << fmt::format("export class Circle{0} implements Shape{0} {{\n  constructor(private r: number) {{}}\n", i);
      for (int m = 0; m < 8; ++m) out << fmt::format("  method{}(x: number): number {{ return x * {}; }}\n", m, m);
      out << "  area() { return 3.14 * this.r * this.r; }\n}\n";
      out << fmt::format("export function make{0}(r: number) {{ return new Circle{0}(r); }}\n", i);
      paths.push_back(p);
    }
  }
  ~Project() { fs::remove_all(base); }

  // Starts from an empty cache on each call, so no symbols carry over between calls. The first
  // file that fails throws, so a returned cache has been through every path.
  std::shared_ptr<qor::parser::SymbolCache> parse_all() const {
    auto cache = std::make_shared<qor::parser::SymbolCache>();
    cache->with_write([&](qor::parser::SymbolCache::State& s) { s.root = root; });
    qor::parser::FileParser parser(cache);
    for (const auto& p : paths) {
      if (!qor::parser::SymbolCache::shared_symbols_for_file(parser, p)) throw std::runtime_error("parse");
    }
    return cache;
  }

  fs::path base, root, storage;
  std::vector<fs::path> paths;
};

void SymbolsBinPersist(benchmark::State& state) {
  Project project(static_cast<int>(state.range(0)));
  auto cache = project.parse_all();
  for (auto _ : state) {
    auto done = cache->with_read([&](const qor::parser::SymbolCache::State& s) {
      return qor::symbol_cache_disk::persist(s, project.storage, kKey);
    });
    if (!done) state.SkipWithError(done.error().c_str());
  }
  // Measured once after the loop, so it is the size left by the last persist.
  state.counters["bytes"] = static_cast<double>(
      fs::file_size(qor::storage::symbol_cache_dir(project.storage, kKey) / "symbols.bin"));
}
BENCHMARK(SymbolsBinPersist)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void SymbolsBinLoad(benchmark::State& state) {
  Project project(static_cast<int>(state.range(0)));
  auto cache = project.parse_all();
  // Writes the file once, outside the timed loop, for the loads below to read.
  cache->with_read([&](const qor::parser::SymbolCache::State& s) {
    return qor::symbol_cache_disk::persist(s, project.storage, kKey);
  });
  for (auto _ : state) {
    // A fresh State per iteration keeps earlier loads from contributing entries; its destruction
    // falls inside the timed body.
    qor::parser::SymbolCache::State s;
    std::size_t n = qor::symbol_cache_disk::load(s, project.storage, kKey, project.root);
    // With Arg(1000), n must be 1000; a smaller count would mean the timing covered less work.
    if (n != project.paths.size()) state.SkipWithError("not every entry loaded");
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(SymbolsBinLoad)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void ParseProject(benchmark::State& state) {
  Project project(static_cast<int>(state.range(0)));
  // Generating the sources is untimed, while destroying each returned cache is timed along with
  // the parse.
  for (auto _ : state) benchmark::DoNotOptimize(project.parse_all());
}
BENCHMARK(ParseProject)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
