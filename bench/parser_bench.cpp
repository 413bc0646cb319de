// Symbol extraction over a real corpus: the source files of every language with a symbol
// extractor installed under deps/node_modules, plus the small hand-written files of
// tests/fixtures/parser_corpus for the languages the installed packages lack (or the directory in
// QOR_BENCH_CORPUS alone). Generated grammar tables (parser.c) and byte-identical copies are left
// out. One thread throughout.
//   BareParse         tree-sitter parse of every file from memory: the floor
//   ExtractFromMemory parse plus symbol extraction from memory
//   ExtractOnly       symbol extraction over trees parsed beforehand
//   SymbolsColdCache  SymbolCache::symbols_for_file with an empty cache: read, hash, parse, extract
//   Ctags             `ctags --output-format=json -R` over the same files (a child process)
//   ExtractFromMemory/<language>, ExtractOnly/<language>  the same, over one language's files
//   WarmHit1000Lines  SymbolCache::symbols_for_file of an unchanged 1,000-line file, cache warm
//                     (the list copied out); WarmHitShared1000Lines the same with the list shared
//   StatReadHash1000Lines  stat, read and BLAKE3 of that file: what a warm hit cannot avoid
// Each corpus benchmark reports files/s and MB/s; the ratios are printed after the table.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

#include "bench_inputs.h"
#include "parser/extract.h"
#include "parser/file_parser.h"
#include "parser/symbol_cache.h"

// Loads a corpus of source files once and times parsing, symbol extraction and the symbol cache
// over it, beside ctags. corpus() holds the contents for the in-memory runs, the paths for the
// cache run and a path list for ctags; select_files() narrows it to one language. A second group
// of benchmarks works on one generated file. main() has to load the corpus before registering the
// per-language pairs, because their names come from the languages found. RatioReporter gathers
// times as the table is printed, and main() prints the ratios last.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace qor::parser;

using qor::bench::CorpusFile;

struct Corpus {
  std::vector<CorpusFile> files;
  std::uint64_t bytes = 0;
  fs::path list_file;  // one path per line, for ctags -L
};

// A grammar's generated parse table: megabytes of one array, nothing like a source file.
bool is_generated_grammar(const fs::path& path) {
  // Matches parser.c and names such as parser_abi14.c; parser_abi14.h or my_parser.c stay in.
  std::string name = path.filename().string();
  return name == "parser.c" || (name.starts_with("parser_abi") && name.ends_with(".c"));
}

// Built on the first call and kept for the process, so pointers into its files stay valid. main()
// makes that call before a benchmark runs, which keeps the walk and the reads out of the timings.
const Corpus& corpus() {
  static const Corpus c = [] {
    Corpus out;
    std::vector<fs::path> roots;
    if (const char* env = std::getenv("QOR_BENCH_CORPUS")) {
      roots.emplace_back(env);
    } else {
      roots.push_back(fs::path(QOR_SOURCE_DIR) / "deps" / "node_modules");
      roots.push_back(fs::path(QOR_SOURCE_DIR) / "tests" / "fixtures" / "parser_corpus");
    }
    std::unordered_set<std::size_t> seen;  // content hashes: packages vendor the same files many times
    for (const auto& root : roots) {
      // Linked directories are followed because package managers may link packages into
      // node_modules. This constructor throws when a root cannot be opened, so both default roots
      // have to exist.
      for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::follow_directory_symlink);
           it != fs::recursive_directory_iterator(); ++it) {
        if (!it->is_regular_file() || is_generated_grammar(it->path())) continue;
        auto lang = detect_lang_from_path(it->path().native());
        if (!lang || !symbol_query_text(*lang)) continue;
        auto source = read_source_file(it->path());
        // insert().second is false for a hash already seen, so the first copy met in the walk
        // stands for the rest. A file that cannot be read is passed over without an error.
        if (!source || !seen.insert(std::hash<std::string>{}(source->bytes)).second) continue;
        // The size has to be added before the next line moves the bytes away.
        out.bytes += source->bytes.size();
        out.files.push_back(CorpusFile{it->path(), *lang, std::move(source->bytes)});
      }
    }
    if (out.files.empty()) throw std::runtime_error("no source files with a symbol extractor in the corpus");
    out.list_file = fs::temp_directory_path() / ("qor-parser-bench-" + std::to_string(::getpid()) + ".list");
    std::ofstream list(out.list_file);
    for (const auto& f : out.files) list << f.path.native() << "\n";
    return out;
  }();
  return c;
}

// The corpus files of one language, or all of them.
struct Selection {
  std::vector<const CorpusFile*> files;
  std::uint64_t bytes = 0;
};

Selection select_files(std::optional<LangId> lang) {
  Selection out;
  for (const auto& f : corpus().files) {
    if (lang && f.lang != *lang) continue;
    out.files.push_back(&f);
    out.bytes += f.bytes.size();
  }
  return out;
}

// Call it after the timing loop, when iterations() is the number of passes made. kIsRate divides
// the total by the elapsed time: 200 files over 10 passes in 4 seconds give 2,000 / 4 = 500
// files/s.
void report_rates(benchmark::State& state, const Selection& selection) {
  auto iterations = static_cast<double>(state.iterations());
  state.counters["files/s"] = benchmark::Counter(static_cast<double>(selection.files.size()) * iterations,
                                                 benchmark::Counter::kIsRate);
  state.counters["MB/s"] =
      benchmark::Counter(static_cast<double>(selection.bytes) * iterations / 1e6, benchmark::Counter::kIsRate);
  state.counters["files"] = static_cast<double>(selection.files.size());
}

void report_corpus_rates(benchmark::State& state) { report_rates(state, select_files(std::nullopt)); }

// A new map slot starts as null, which marks a language whose parser is not made yet. Reusing one
// parser per language spares later files the cost of creating it. The caller owns the parsers and
// has to delete them.
TSParser* parser_for(std::map<LangId, TSParser*>& parsers, LangId lang) {
  auto& p = parsers[lang];
  if (!p) {
    p = ts_parser_new();
    ts_parser_set_language(p, grammar_for_lang(lang));
  }
  return p;
}

void BareParse(benchmark::State& state) {
  const Corpus& c = corpus();
  std::map<LangId, TSParser*> parsers;
  for (auto _ : state) {
    for (const auto& f : c.files) {
      TSTree* tree = ts_parser_parse_string(parser_for(parsers, f.lang), nullptr, f.bytes.data(),
                                            static_cast<std::uint32_t>(f.bytes.size()));
      benchmark::DoNotOptimize(tree);
      ts_tree_delete(tree);
    }
  }
  for (auto& [lang, p] : parsers) ts_parser_delete(p);
  report_corpus_rates(state);
}
BENCHMARK(BareParse)->Unit(benchmark::kMillisecond)->UseRealTime();

void extract_from_memory(benchmark::State& state, std::optional<LangId> lang) {
  const Selection selection = select_files(lang);
  std::map<LangId, TSParser*> parsers;
  std::size_t symbols = 0;
  for (auto _ : state) {
    // Reset on every pass so the counter shows the symbols of one pass, not a sum that grows with
    // the iteration count.
    symbols = 0;
    for (const CorpusFile* f : selection.files) {
      Tree tree(ts_parser_parse_string(parser_for(parsers, f->lang), nullptr, f->bytes.data(),
                                       static_cast<std::uint32_t>(f->bytes.size())));
      auto result = extract_symbols(f->bytes, tree.get(), f->lang);
      if (!result) {
        state.SkipWithError(result.error().message().c_str());
        break;
      }
      symbols += result->size();
    }
  }
  for (auto& [l, p] : parsers) ts_parser_delete(p);
  report_rates(state, selection);
  state.counters["symbols"] = static_cast<double>(symbols);
}

void ExtractFromMemory(benchmark::State& state) { extract_from_memory(state, std::nullopt); }
BENCHMARK(ExtractFromMemory)->Unit(benchmark::kMillisecond)->UseRealTime();

// Extraction alone over trees parsed beforehand: what extraction adds to the parse.
void extract_only(benchmark::State& state, std::optional<LangId> lang) {
  const Selection selection = select_files(lang);
  std::map<LangId, TSParser*> parsers;
  // trees[i] belongs to selection.files[i]; the timed loop relies on both having the same order.
  std::vector<Tree> trees;
  for (const CorpusFile* f : selection.files) {
    trees.emplace_back(ts_parser_parse_string(parser_for(parsers, f->lang), nullptr, f->bytes.data(),
                                              static_cast<std::uint32_t>(f->bytes.size())));
  }
  // A tree-sitter tree does not need the parser that made it, so the parsers can go before the
  // trees are used.
  for (auto& [l, p] : parsers) ts_parser_delete(p);
  for (auto _ : state) {
    for (std::size_t i = 0; i < selection.files.size(); ++i) {
      auto result = extract_symbols(selection.files[i]->bytes, trees[i].get(), selection.files[i]->lang);
      benchmark::DoNotOptimize(result);
    }
  }
  report_rates(state, selection);
}

void ExtractOnly(benchmark::State& state) { extract_only(state, std::nullopt); }
BENCHMARK(ExtractOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

// One pair per language of the corpus, registered once the corpus is known.
void register_per_language_benchmarks() {
  std::map<LangId, bool> present;
  for (const auto& f : corpus().files) present[f.lang] = true;
  for (const auto& [lang, _] : present) {
    std::string name(lang_name(lang));
    // The lambda takes lang by value because it runs later, from RunSpecifiedBenchmarks, when this
    // loop is over. The suffixed name is a separate key in RatioReporter and does not overwrite
    // the whole-corpus time.
    benchmark::RegisterBenchmark(("ExtractFromMemory/" + name).c_str(),
                                 [lang](benchmark::State& state) { extract_from_memory(state, lang); })
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("ExtractOnly/" + name).c_str(),
                                 [lang](benchmark::State& state) { extract_only(state, lang); })
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime();
  }
}

void SymbolsColdCache(benchmark::State& state) {
  const Corpus& c = corpus();
  for (auto _ : state) {
    // A new parser on every pass brings back the empty cache. The files are read by path here, but
    // corpus() has read them before, so the operating system may serve them from its page cache.
    FileParser parser;
    for (const auto& f : c.files) {
      auto result = SymbolCache::symbols_for_file(parser, f.path);
      if (!result) state.SkipWithError(result.error().message().c_str());
      benchmark::DoNotOptimize(result);
    }
  }
  report_corpus_rates(state);
}
BENCHMARK(SymbolsColdCache)->Unit(benchmark::kMillisecond)->UseRealTime();

void Ctags(benchmark::State& state) {
  const Corpus& c = corpus();
  std::string list = c.list_file.native();
  for (auto _ : state) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard output and error go to /dev/null, so ctags still writes its results but
    // does not disturb the table.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const char* argv[] = {"ctags", "--output-format=json", "-R", "-f", "-", "-L", list.c_str(), nullptr};
    pid_t pid;
    // posix_spawnp returns an error number. Where a failed exec shows up only in the child, that
    // child exits with 127 and the status check below catches it.
    if (posix_spawnp(&pid, "ctags", &actions, nullptr, const_cast<char* const*>(argv), environ) != 0) {
      state.SkipWithError("ctags not found");
      break;
    }
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("ctags failed");
  }
  report_corpus_rates(state);
}
// The work is done in a child process, which this process's CPU time would not show, so the rates
// have to rest on wall time.
BENCHMARK(Ctags)->Unit(benchmark::kMillisecond)->UseRealTime();

// A 1,000-line TypeScript file of the ordinary kind: classes, methods, functions, comments.
const fs::path& thousand_line_file() {
  static const fs::path path = [] {
    fs::path p = fs::temp_directory_path() / ("qor-parser-bench-" + std::to_string(::getpid()) + ".ts");
    std::ofstream out(p);
    int lines = 0;
    // Each round writes 12 lines: 83 rounds make 996, still under 1,000, so the loop ends after 84
    // rounds with 1,008 lines.
    for (int i = 0; lines < 1000; ++i) {
      out << "/** Service number " << i << ". */\n"
          << "export class Service" << i << " {\n"
          << "  constructor(private readonly name: string) {}\n"
          << "  handle(request: { id: number }): string {\n"
          << "    return `${this.name}:${request.id}`;\n"
          << "  }\n"
          << "}\n"
          << "export const helper" << i << " = (x: number) => x * " << i << ";\n"
          << "function internal" << i << "(a: number, b: number) {\n"
          << "  return a + b;\n"
          << "}\n\n";
      lines += 12;
    }
    return p;
  }();
  return path;
}

void WarmHit1000Lines(benchmark::State& state) {
  FileParser parser;
  const fs::path& path = thousand_line_file();
  // This untimed call fills the cache, and the parser lives through the loop, so the timed calls
  // can find the list there.
  if (!SymbolCache::symbols_for_file(parser, path)) state.SkipWithError("cold extraction failed");
  for (auto _ : state) {
    auto result = SymbolCache::symbols_for_file(parser, path);
    benchmark::DoNotOptimize(result);
  }
  // One parse in total shows that no timed call parsed again. Otherwise the run is marked as
  // failed and RatioReporter leaves it out of the ratios.
  if (parser.parse_count() != 1) state.SkipWithError("warm calls parsed again");
}
BENCHMARK(WarmHit1000Lines)->Unit(benchmark::kMicrosecond);

void WarmHitShared1000Lines(benchmark::State& state) {
  FileParser parser;
  const fs::path& path = thousand_line_file();
  if (!SymbolCache::shared_symbols_for_file(parser, path)) state.SkipWithError("cold extraction failed");
  for (auto _ : state) {
    auto result = SymbolCache::shared_symbols_for_file(parser, path);
    benchmark::DoNotOptimize(result);
  }
  if (parser.parse_count() != 1) state.SkipWithError("warm calls parsed again");
}
BENCHMARK(WarmHitShared1000Lines)->Unit(benchmark::kMicrosecond);

// Uses no parser or cache, which makes it the divisor of both warm-hit ratios: a value near 1
// means the lookup adds little to the file access.
void StatReadHash1000Lines(benchmark::State& state) {
  const fs::path& path = thousand_line_file();
  for (auto _ : state) {
    auto meta = stat_file(path);
    auto source = read_source_file(path);  // reads and hashes
    benchmark::DoNotOptimize(meta);
    benchmark::DoNotOptimize(source);
  }
}
BENCHMARK(StatReadHash1000Lines)->Unit(benchmark::kMicrosecond);

// The parser is made and destroyed inside the timed loop, so each iteration starts cold and the
// parser's setup counts in the time.
void Cold1000Lines(benchmark::State& state) {
  const fs::path& path = thousand_line_file();
  for (auto _ : state) {
    FileParser parser;
    auto result = SymbolCache::symbols_for_file(parser, path);
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(Cold1000Lines)->Unit(benchmark::kMicrosecond);

// Keeps each benchmark's time per iteration so the ratios can be printed after the table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      // With repetitions the library also reports aggregates such as the mean; those rows and
      // failed runs are passed over, and the last repetition's time is kept.
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
        // The adjusted time is per iteration in the run's own unit. Dividing by the multiplier
        // gives seconds, so 250 ms becomes 250 / 1e3 = 0.25. function_name carries no /real_time
        // suffix, so PrintRatios() can use plain names.
        seconds_[run.run_name.function_name] = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void PrintRatios() const {
    auto ratio = [&](const char* what, const char* a, const char* b) {
      auto x = seconds_.find(a), y = seconds_.find(b);
      // A benchmark that failed or was filtered out has no entry, and the ratios that need it are
      // not printed.
      if (x == seconds_.end() || y == seconds_.end() || y->second <= 0) return;
      std::printf("%-58s %6.2fx\n", what, x->second / y->second);
    };
    std::printf("\nRatios (time over time, lower is better for qor):\n");
    ratio("extraction from memory / bare tree-sitter parse", "ExtractFromMemory", "BareParse");
    ratio("extraction alone / bare tree-sitter parse", "ExtractOnly", "BareParse");
    ratio("symbols_for_file, cold cache / bare tree-sitter parse", "SymbolsColdCache", "BareParse");
    ratio("symbols_for_file, cold cache / ctags", "SymbolsColdCache", "Ctags");
    ratio("extraction from memory / ctags", "ExtractFromMemory", "Ctags");
    ratio("warm hit, list copied / (stat + read + hash), 1,000 lines", "WarmHit1000Lines", "StatReadHash1000Lines");
    ratio("warm hit, list shared / (stat + read + hash), 1,000 lines", "WarmHitShared1000Lines",
          "StatReadHash1000Lines");
    ratio("cold / warm, 1,000 lines", "Cold1000Lines", "WarmHit1000Lines");
  }

 private:
  std::map<std::string, double> seconds_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Initialize has taken out the flags it knows, so an argument still left ends the run before the
  // corpus is read.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const Corpus& c = corpus();
  std::printf("corpus: %zu files, %.2f MB\n", c.files.size(), static_cast<double>(c.bytes) / 1e6);
  register_per_language_benchmarks();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove(c.list_file, ec);
  // If a filter skipped the 1,000-line benchmarks, this call writes the file first and then
  // removes it.
  fs::remove(thousand_line_file(), ec);
  return 0;
}
