// File extraction into call-graph store rows on one thread, beside the floor: reading and bare
// tree-sitter parsing of the same files in the same run. For the Linux sources, cscope building its
// cross-reference (which also records call sites) of the same file list is timed too.
//   Linux/BareParse       Linux/ExtractRows      Linux/Cscope   (.c files; scripts/linux_corpus, or
//                                                                QOR_BENCH_CORPUS)
//   TypeScript/BareParse  TypeScript/ExtractRows               (tools/node_modules/typescript)
// Symbols (read, parse, symbol extraction) and CallData (build_file_data) show the steps between.
// Each reports files/s and MB/s; the ratios are printed after the table. Files are read from disk
// (the page cache after the first pass) by both sides, as extraction reads them itself.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "bench_inputs.h"
#include "bench_peer.h"
#include "bench_times.h"
#include "callgraph/file_data.h"
#include "callgraph_store/extract.h"
#include "parser/extract.h"
#include "parser/file_parser.h"
#include "parser/file_stamp.h"
#include "parser/languages.h"

namespace {

namespace fs = std::filesystem;
using qor::parser::LangId;

using qor::bench::FileList;

const FileList& corpus(const std::string& name) {
  static std::map<std::string, FileList> loaded;
  auto it = loaded.find(name);
  if (it != loaded.end()) return it->second;
  FileList c;
  if (name == "Linux") c = qor::bench::list_source_files(qor::bench::linux_corpus(QOR_SOURCE_DIR), {".c"});
  if (name == "TypeScript") c = qor::bench::list_source_files(fs::path(QOR_SOURCE_DIR) / "tools/node_modules/typescript", {".ts", ".js"});
  return loaded.emplace(name, std::move(c)).first->second;
}

void report(benchmark::State& state, const FileList& c) {
  const auto n = static_cast<double>(state.iterations());
  state.counters["files/s"] = benchmark::Counter(static_cast<double>(c.files.size()) * n, benchmark::Counter::kIsRate);
  state.counters["MB/s"] = benchmark::Counter(static_cast<double>(c.bytes) * n / 1e6, benchmark::Counter::kIsRate);
  state.counters["files"] = static_cast<double>(c.files.size());
}

bool have(benchmark::State& state, const FileList& c) {
  if (!c.files.empty()) return true;
  state.SkipWithError("no corpus: run scripts/linux_corpus (or set QOR_BENCH_CORPUS) and scripts/bootstrap");
  return false;
}

// Reads and parses every file of the list, with one parser per language, and hands each file's
// index, text and tree to `use`.
template <class Use>
void parse_each(const FileList& c, Use&& use) {
  std::map<LangId, TSParser*> parsers;
  for (std::size_t i = 0; i < c.files.size(); ++i) {
    auto source = qor::parser::read_source_file(c.files[i]);
    if (!source) continue;
    TSParser*& p = parsers[c.langs[i]];
    if (!p) {
      p = ts_parser_new();
      ts_parser_set_language(p, qor::parser::grammar_for_lang(c.langs[i]));
    }
    qor::parser::Tree tree = qor::parser::parse_text(p, source->bytes);
    use(i, source->bytes, tree);
  }
  for (auto& [lang, p] : parsers) ts_parser_delete(p);
}

// The floor: one read and one parse per file.
void BareParse(benchmark::State& state, const std::string& name) {
  const FileList& c = corpus(name);
  if (!have(state, c)) return;
  for (auto _ : state) {
    parse_each(c, [](std::size_t, const std::string&, const qor::parser::Tree& tree) { benchmark::DoNotOptimize(tree.get()); });
  }
  report(state, c);
}

// Where the time goes between the floor and the rows: symbol extraction alone (read, parse,
// symbols), then the call data that the rows are made from.
void Symbols(benchmark::State& state, const std::string& name) {
  const FileList& c = corpus(name);
  if (!have(state, c)) return;
  std::size_t symbols = 0;
  for (auto _ : state) {
    symbols = 0;
    parse_each(c, [&](std::size_t i, const std::string& text, const qor::parser::Tree& tree) {
      auto found = qor::parser::extract_symbols(text, tree.get(), c.langs[i]);
      if (found) symbols += found->size();
    });
  }
  report(state, c);
  state.counters["symbols"] = static_cast<double>(symbols);
}

void CallData(benchmark::State& state, const std::string& name) {
  const FileList& c = corpus(name);
  if (!have(state, c)) return;
  std::size_t callers = 0;
  for (auto _ : state) {
    callers = 0;
    for (const fs::path& f : c.files) {
      auto data = qor::callgraph::build_file_data(f);
      if (data) callers += data->calls_by_symbol.size();
    }
  }
  report(state, c);
  state.counters["callers"] = static_cast<double>(callers);
}

void ExtractRows(benchmark::State& state, const std::string& name) {
  const FileList& c = corpus(name);
  if (!have(state, c)) return;
  std::size_t skipped = 0, refs = 0;
  for (auto _ : state) {
    skipped = refs = 0;
    for (const fs::path& f : c.files) {
      auto result = qor::callgraph_store::extract_or_skip(c.root, f);
      if (auto* rows = std::get_if<qor::callgraph_store::FileRows>(&result)) {
        refs += rows->raw_refs.size();
      } else {
        ++skipped;
      }
    }
  }
  report(state, c);
  state.counters["refs"] = static_cast<double>(refs);
  state.counters["skipped"] = static_cast<double>(skipped);
}

// cscope's cross-reference of the same .c files (bench_peer.h).
void LinuxCscope(benchmark::State& state) {
  const FileList& c = corpus("Linux");
  if (!have(state, c)) return;
  qor::bench::cscope_xref_iterations(state, c.files);
  report(state, c);
}

}  // namespace

int main(int argc, char** argv) {
  using Step = void (*)(benchmark::State&, const std::string&);
  const std::pair<const char*, Step> steps[] = {
      {"BareParse", BareParse}, {"Symbols", Symbols}, {"CallData", CallData}, {"ExtractRows", ExtractRows}};
  for (const char* name : {"Linux", "TypeScript"}) {
    const std::string n = name;
    for (const auto& [step, run] : steps) {
      benchmark::RegisterBenchmark((n + "/" + step).c_str(), [n, run = run](benchmark::State& s) { run(s, n); })
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime()
          ->Iterations(n == "Linux" ? 1 : 3);
    }
  }
  benchmark::RegisterBenchmark("Linux/Cscope", LinuxCscope)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
  benchmark::Initialize(&argc, argv);
  qor::bench::TimesReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto& t = reporter.times;
  for (const char* name : {"Linux", "TypeScript"}) {
    const std::string n = name;
    if (t.count(n + "/BareParse") && t.count(n + "/ExtractRows") && t[n + "/BareParse"] > 0) {
      std::cout << n << ": extract_file_rows / bare parse = " << t[n + "/ExtractRows"] / t[n + "/BareParse"]
                << " (goal: at most 1.5)\n";
      for (const char* step : {"Symbols", "CallData"}) {
        if (t.count(n + "/" + step)) {
          std::cout << n << ":   " << step << " / bare parse = " << t[n + "/" + step] / t[n + "/BareParse"] << "\n";
        }
      }
    }
  }
  if (t.count("Linux/ExtractRows") && t.count("Linux/Cscope") && t["Linux/Cscope"] > 0) {
    std::cout << "Linux: extract_file_rows / cscope -b -q -k = " << t["Linux/ExtractRows"] / t["Linux/Cscope"] << "\n";
  }
  return 0;
}
