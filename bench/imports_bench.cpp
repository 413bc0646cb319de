// parse_file_imports over a real corpus: the TypeScript and JavaScript files of deps/node_modules
// (byte-identical copies once) and the hand-written Python, Rust, Go, Solidity and Vue files of
// tests/fixtures/imports_corpus, or the files under QOR_BENCH_CORPUS alone. One thread.
//   BareParse         a fresh parser and a parse of every file from memory: the floor
//   ReadAndParse      the same after reading each file from disk: what parse_file_imports cannot avoid
//   ParseFileImports  imports::parse_file_imports of every file: read, check UTF-8, parse, collect
// Each reports files/s and MB/s; the ratios to the floors are printed after the table.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

#include "bench_inputs.h"
#include "bench_times.h"
#include "imports/mod/registry.h"
#include "parser/fresh_parse.h"
#include "support/fs_atomic.h"

namespace {

namespace fs = std::filesystem;
using qor::parser::LangId;

using qor::bench::Corpus;
using qor::bench::CorpusFile;

// Writes *lang only when it returns true, so the caller's uninitialised variable is safe to read
// only after a true result.
bool wanted(const fs::path& path, bool node_modules, LangId* lang) {
  auto detected = qor::parser::detect_lang_from_path(path.native());
  if (!detected || !qor::imports::handler_for_lang(*detected)) return false;
  // With node_modules set, a file whose language has a handler is still dropped unless it is
  // TypeScript, TSX or JavaScript; a Python script inside a package, for example, is left out.
  if (node_modules && *detected != LangId::TypeScript && *detected != LangId::Tsx && *detected != LangId::JavaScript)
    return false;
  *lang = *detected;
  return true;
}

// Built on the first call and shared by reference afterwards, so all three benchmarks work on the
// same files. An exception while building leaves the static uninitialised and reaches the caller.
const Corpus& corpus() {
  static const Corpus c = [] {
    Corpus out;
    std::vector<std::pair<fs::path, bool>> roots;
    if (const char* env = std::getenv("QOR_BENCH_CORPUS")) {
      // The override root passes false, so it takes files of every language that has an import
      // handler.
      roots.emplace_back(env, false);
    } else {
      roots.emplace_back(fs::path(QOR_SOURCE_DIR) / "deps" / "node_modules", true);
      roots.emplace_back(fs::path(QOR_SOURCE_DIR) / "tests" / "fixtures" / "imports_corpus", false);
    }
    // Holds content hashes across both roots, not paths; the first file visited with a given hash
    // is the one kept.
    std::unordered_set<std::size_t> seen;
    for (const auto& [root, node_modules] : roots) {
      for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        LangId lang;
        if (!it->is_regular_file() || !wanted(it->path(), node_modules, &lang)) continue;
        auto bytes = qor::fs_atomic::read_file(it->path());
        // Unreadable files are skipped here, before they can count towards the corpus size.
        if (!bytes || !seen.insert(std::hash<std::string>{}(*bytes)).second) continue;
        // The size has to be taken before the bytes are moved into the entry on the next line.
        out.bytes += bytes->size();
        out.files.push_back(CorpusFile{it->path(), lang, std::move(*bytes)});
      }
    }
    if (out.files.empty()) throw std::runtime_error("no files with an import handler in the corpus");
    return out;
  }();
  return c;
}

void report_rates(benchmark::State& state) {
  const Corpus& c = corpus();
  const auto iterations = static_cast<double>(state.iterations());
  // Files per pass times passes, which kIsRate divides by elapsed time: 200 files over 10
  // iterations in 4 s gives 500 files/s.
  state.counters["files/s"] =
      benchmark::Counter(static_cast<double>(c.files.size()) * iterations, benchmark::Counter::kIsRate);
  state.counters["MB/s"] =
      benchmark::Counter(static_cast<double>(c.bytes) * iterations / 1e6, benchmark::Counter::kIsRate);
}

void BareParse(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& f : corpus().files) {
      auto tree = qor::parser::parse_with_fresh_parser(f.lang, f.bytes, f.path.native());
      benchmark::DoNotOptimize(tree);
    }
  }
  report_rates(state);
}
BENCHMARK(BareParse)->Unit(benchmark::kMillisecond)->UseRealTime();

void ReadAndParse(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& f : corpus().files) {
      // Reads from disk again on purpose, ignoring the copy in f.bytes, so the read is part of the
      // measured time.
      auto bytes = qor::fs_atomic::read_file(f.path);
      if (!bytes) {
        state.SkipWithError("read failed");
        break;
      }
      auto tree = qor::parser::parse_with_fresh_parser(f.lang, *bytes, f.path.native());
      benchmark::DoNotOptimize(tree);
    }
  }
  report_rates(state);
}
BENCHMARK(ReadAndParse)->Unit(benchmark::kMillisecond)->UseRealTime();

void ParseFileImports(benchmark::State& state) {
  std::size_t statements = 0;
  for (auto _ : state) {
    // Reset on each pass, so the counter reports the statements of one pass however many
    // iterations run.
    statements = 0;
    for (const auto& f : corpus().files) {
      auto result = qor::imports::parse_file_imports(f.path.native(), f.lang);
      // A failed result adds nothing to the count but its time is still measured.
      if (result) statements += result->block.imports.size();
      benchmark::DoNotOptimize(result);
    }
  }
  report_rates(state);
  state.counters["statements"] = static_cast<double>(statements);
}
BENCHMARK(ParseFileImports)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Loads the corpus before any benchmark starts, which keeps directory walking and the first
  // reads out of the timings.
  const Corpus& c = corpus();
  std::printf("corpus: %zu files, %.2f MB\n", c.files.size(), static_cast<double>(c.bytes) / 1e6);
  qor::bench::TimesReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto& t = reporter.times;
  // These keys must match the registered function names plus the suffix that UseRealTime adds;
  // after a rename the ratios would silently stop printing.
  const std::string imports = "ParseFileImports/real_time", bare = "BareParse/real_time", read = "ReadAndParse/real_time";
  // A benchmark filter may leave some of the three out, and a ratio needs both of its times.
  if (t.count(imports) && t.count(bare) && t.count(read)) {
    // For example, 105 ms against 100 ms prints 1.050x, which meets the goal.
    std::printf("ParseFileImports / BareParse:    %.3fx (goal <= 1.1x)\n", t[imports] / t[bare]);
    std::printf("ParseFileImports / ReadAndParse: %.3fx\n", t[imports] / t[read]);
  }
  benchmark::Shutdown();
  return 0;
}
