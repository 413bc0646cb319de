// Call-site extraction on all cores over real corpora, beside the bare tree-sitter parse of the same
// files (the floor) and, for the Linux sources, beside cscope building its cross-reference of the
// same file list.
//   Linux/BareParse  Linux/CallSites  Linux/Cscope   (scripts/linux_corpus, or QOR_BENCH_CORPUS)
//   Jdk/...          the JDK's Java sources (apt openjdk-17-source's src.zip, unpacked once under
//                    the temporary directory)
//   TypeScript/...   the TypeScript package of the tools manifest (tools/node_modules/typescript)
//   DepsJs/...       the JavaScript under deps/node_modules
// CallSites parses every file and collects its calls; BareParse only parses. Each reports files/s,
// MB/s and the number of calls; the ratios are printed after the table.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bench_inputs.h"
#include "bench_peer.h"
#include "bench_times.h"
#include "calls/call_sites.h"
#include "parser/file_parser.h"
#include "parser/grammars.h"
#include "support/data_parallel.h"
#include "support/process.h"

namespace {

namespace fs = std::filesystem;
using qor::parser::LangId;

using qor::bench::Corpus;
using qor::bench::CorpusFile;

// The files under `root` whose language has call kinds and is among `langs` (any, when empty).
Corpus load(const std::optional<fs::path>& root, const std::vector<LangId>& langs) {
  Corpus out;
  if (!root || !fs::exists(*root)) return out;
  for (auto it = fs::recursive_directory_iterator(*root, fs::directory_options::skip_permission_denied);
       it != fs::recursive_directory_iterator(); ++it) {
    if (!it->is_regular_file() || it->path().filename() == "parser.c") continue;
    auto lang = qor::parser::detect_lang_from_path(it->path().native());
    if (!lang || qor::calls::call_node_kinds(*lang).empty()) continue;
    if (!langs.empty() && std::find(langs.begin(), langs.end(), *lang) == langs.end()) continue;
    auto source = qor::parser::read_source_file(it->path());
    if (!source) continue;
    out.bytes += source->bytes.size();
    out.files.push_back({it->path(), *lang, std::move(source->bytes)});
  }
  return out;
}

const Corpus& corpus(const std::string& name) {
  static std::map<std::string, Corpus> loaded;
  auto it = loaded.find(name);
  if (it != loaded.end()) return it->second;
  Corpus c;
  if (name == "Linux") c = load(qor::bench::linux_corpus(QOR_SOURCE_DIR), {LangId::C});
  if (name == "Jdk") c = load(qor::bench::jdk_tree(), {LangId::Java});
  if (name == "TypeScript") {
    c = load(fs::path(QOR_SOURCE_DIR) / "tools/node_modules/typescript", {LangId::TypeScript, LangId::JavaScript});
  }
  if (name == "DepsJs") c = load(fs::path(QOR_SOURCE_DIR) / "deps/node_modules", {LangId::JavaScript});
  return loaded.emplace(name, std::move(c)).first->second;
}

// Every file once, shared between the pool's workers; each worker has its own parsers. Returns the
// number of calls found (0 when `collect` is off).
std::uint64_t run_pass(const Corpus& c, bool collect) {
  std::atomic<std::size_t> next{0};
  std::atomic<std::uint64_t> found{0};
  qor::data_parallel::run_workers([&](std::size_t) {
    std::map<LangId, TSParser*> parsers;
    std::vector<qor::calls::CallSite> sites;
    std::uint64_t mine = 0;
    for (std::size_t i; (i = next.fetch_add(1)) < c.files.size();) {
      const CorpusFile& f = c.files[i];
      TSParser*& p = parsers[f.lang];
      if (!p) {
        p = ts_parser_new();
        ts_parser_set_language(p, qor::parser::grammar_for_lang(f.lang));
      }
      TSTree* tree = ts_parser_parse_string(p, nullptr, f.bytes.data(), static_cast<std::uint32_t>(f.bytes.size()));
      if (collect && tree) {
        sites.clear();
        qor::calls::collect_calls(ts_tree_root_node(tree), f.bytes, qor::calls::call_node_kinds(f.lang), sites);
        mine += sites.size();
      }
      ts_tree_delete(tree);
    }
    for (auto& [lang, p] : parsers) ts_parser_delete(p);
    found += mine;
  });
  return found;
}

void report(benchmark::State& state, const Corpus& c, std::uint64_t calls) {
  const auto n = static_cast<double>(state.iterations());
  state.counters["files/s"] = benchmark::Counter(static_cast<double>(c.files.size()) * n, benchmark::Counter::kIsRate);
  state.counters["MB/s"] = benchmark::Counter(static_cast<double>(c.bytes) * n / 1e6, benchmark::Counter::kIsRate);
  state.counters["files"] = static_cast<double>(c.files.size());
  if (calls) state.counters["calls"] = static_cast<double>(calls);
}

void pass_bench(benchmark::State& state, const std::string& name, bool collect) {
  const Corpus& c = corpus(name);
  if (c.files.empty()) {
    state.SkipWithError(("no corpus for " + name).c_str());
    return;
  }
  std::uint64_t calls = 0;
  for (auto _ : state) calls = run_pass(c, collect);
  report(state, c, calls);
}

// cscope's cross-reference of the same C files (bench_peer.h).
void LinuxCscope(benchmark::State& state) {
  const Corpus& c = corpus("Linux");
  if (c.files.empty()) {
    state.SkipWithError("no corpus: run scripts/linux_corpus or set QOR_BENCH_CORPUS");
    return;
  }
  std::vector<fs::path> paths;
  paths.reserve(c.files.size());
  for (const auto& f : c.files) paths.push_back(f.path);
  qor::bench::cscope_xref_iterations(state, paths);
  report(state, c, 0);
}

}  // namespace

int main(int argc, char** argv) {
  for (const char* name : {"Linux", "Jdk", "TypeScript", "DepsJs"}) {
    std::string n = name;
    benchmark::RegisterBenchmark((n + "/BareParse").c_str(), [n](benchmark::State& s) { pass_bench(s, n, false); })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->MinTime(2.0);
    benchmark::RegisterBenchmark((n + "/CallSites").c_str(), [n](benchmark::State& s) { pass_bench(s, n, true); })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->MinTime(2.0);
    if (n == "Linux") {
      benchmark::RegisterBenchmark("Linux/Cscope", LinuxCscope)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
    }
  }
  benchmark::Initialize(&argc, argv);
  qor::bench::TimesReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto& t = reporter.times;
  for (const char* name : {"Linux", "Jdk", "TypeScript", "DepsJs"}) {
    std::string n = name;
    if (t.count(n + "/BareParse") && t.count(n + "/CallSites") && t[n + "/BareParse"] > 0) {
      std::cout << n << ": call sites / bare parse = " << t[n + "/CallSites"] / t[n + "/BareParse"] << "\n";
    }
  }
  if (t.count("Linux/CallSites") && t.count("Linux/Cscope") && t["Linux/Cscope"] > 0) {
    std::cout << "Linux: call sites / cscope -b -q -k = " << t["Linux/CallSites"] / t["Linux/Cscope"] << "\n";
  }
  return 0;
}
