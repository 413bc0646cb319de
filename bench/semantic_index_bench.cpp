// The semantic index without embedding, in process, beside the work it cannot avoid:
//   Chunking20k        collect_chunks_parallel over a generated project of 20,000 TypeScript
//                      files. Peer: the bare symbol extraction of the same files (read, parse,
//                      extract) on the same pool.
//   IndexFile100k      semantic.bin of 100,000 entries x 384 floats, written (persist) and loaded.
//                      Peer: `cat` of the same file to /dev/null.
//   NoChangeRefresh20k refresh_incremental of an index of the 20,000 files when nothing changed
//                      (every file's stamp verified by its content hash). Peer: `b3sum` of the
//                      same files.
// Each reports ours_ms, peer_ms and ratio (ours / peer) per iteration. Inputs live under
// $QOR_BENCH_DIR (default /tmp/qsib); the project is generated once and kept.
#include <benchmark/benchmark.h>
#include <tree_sitter/api.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "parser/extract.h"
#include "parser/file_stamp.h"
#include "parser/languages.h"
#include "semantic_index/index_file.h"
#include "semantic_index/refresh.h"
#include "storage/layout.h"
#include "support/data_parallel.h"
#include "support/log.h"
#include "bench_peer.h"

namespace {

namespace fs = std::filesystem;
namespace si = qor::semantic_index;
using qor::bench::Clock;
using qor::bench::ms_since;
using qor::bench::run_peer;
using Timing = qor::bench::PeerTiming;

// Files already on disk are reused, so after changing this count or the generated text, delete the
// p directory under the bench directory; otherwise the old content is measured, or paths are
// listed that were never written.
constexpr int kFiles = 20000;
constexpr std::string_view kKey = "00bench00bench00";

fs::path bench_dir() {
  const char* env = std::getenv("QOR_BENCH_DIR");
  return env ? fs::path(env) : fs::path("/tmp/qsib");
}

// 20,000 files of about 2 KiB: exported and local functions, a class, a variable, a doc block.
const std::vector<fs::path>& project_files() {
  // Built on the first call and shared by the benchmarks in this process, which is why they fetch
  // the list before their timed loops.
  static const std::vector<fs::path> files = [] {
    const fs::path root = bench_dir() / "p";
    std::vector<fs::path> out;
    // The marker is written after the last file, so a run cut short leaves none and the next run
    // writes everything again. When it exists, the loop only rebuilds the path list.
    const bool ready = fs::exists(root / "done");
    for (int f = 0; f < kFiles; ++f) {
      // 200 files per directory: f199 lands in m0, f200 in m1 and the last, f19999, in m99.
      fs::path p = root / fmt::format("m{}/f{}.ts", f / 200, f);
      if (!ready) {
        fs::create_directories(p.parent_path());
        std::string body = fmt::format("/** Module {} of the generated project. */\n", f);
        for (int i = 0; i < 6; ++i) {
          // The first two of the six functions are exported, so file 7 exports fn7_0 and fn7_1 and
          // keeps fn7_2 to fn7_5 local.
          body += fmt::format("{}function fn{}_{}(a: number, b: string): number {{\n  const x = a * {};\n"
                              "  if (b.length > x) {{\n    return x;\n  }}\n  return a + b.length;\n}}\n",
                              i < 2 ? "export " : "", f, i, i);
        }
        body += fmt::format("class Holder{} {{\n  value = 1;\n  get(): number {{\n    return this.value;\n  }}\n}}\n", f);
        body += fmt::format("const limit{} = {};\n", f, f);
        std::ofstream(p, std::ios::binary) << body;
      }
      out.push_back(p);
    }
    if (!ready) std::ofstream(root / "done") << "1";
    return out;
  }();
  return files;
}

// Must stay the same directory as root in project_files, since the root and the file list are
// passed together to the chunker and the refresh.
fs::path project_root() { return bench_dir() / "p"; }

// What chunking cannot do without: read each file once, parse it, extract its symbols.
std::size_t bare_extraction(const std::vector<fs::path>& files) {
  // Workers share this counter: each fetch_add claims one index, so no file is parsed twice, and a
  // worker stops at its first index past the end. The lambda refers to these locals, so
  // run_workers has to finish its workers before it returns.
  std::atomic<std::size_t> cursor{0};
  std::atomic<std::size_t> symbols{0};
  qor::data_parallel::run_workers([&](std::size_t) {
    // One parser per worker, reused for its files, because a TSParser holds parse state and cannot
    // be used by two threads at once.
    TSParser* parser = ts_parser_new();
    ts_parser_set_language(parser, qor::parser::grammar_for_lang(qor::parser::LangId::TypeScript));
    for (std::size_t i = cursor.fetch_add(1); i < files.size(); i = cursor.fetch_add(1)) {
      auto source = qor::parser::read_source_file(files[i]);
      if (!source) continue;
      // The null old tree asks for a full parse, with nothing reused from the previous file.
      TSTree* tree = ts_parser_parse_string(parser, nullptr, source->bytes.data(),
                                            static_cast<std::uint32_t>(source->bytes.size()));
      auto extracted = qor::parser::extract_symbols(source->bytes, tree, qor::parser::LangId::TypeScript);
      if (extracted) symbols += extracted->size();
      ts_tree_delete(tree);
    }
    ts_parser_delete(parser);
  });
  return symbols;
}

void Chunking20k(benchmark::State& state) {
  const auto& files = project_files();
  Timing timing;
  for (auto _ : state) {
    // The loop body runs both sides, so the library's own time covers their sum; the separate
    // clock readings keep ours and the peer's apart.
    auto t0 = Clock::now();
    auto collected = si::collect_chunks_parallel(project_root(), files);
    timing.ours += ms_since(t0);
    benchmark::DoNotOptimize(collected.chunks.data());
    t0 = Clock::now();
    benchmark::DoNotOptimize(bare_extraction(files));
    timing.peer += ms_since(t0);
    ++timing.n;
  }
  timing.report(state);
}
BENCHMARK(Chunking20k)->Iterations(3)->Unit(benchmark::kMillisecond);

void IndexFile100k(benchmark::State& state) {
  constexpr std::size_t kEntries = 100000;
  constexpr std::uint32_t kDimension = 384;
  const fs::path root = bench_dir() / "file-root";
  const fs::path storage = bench_dir() / "storage";
  si::SemanticIndex index;
  index.project_root = root;
  index.dimension = kDimension;
  index.fingerprint = si::SemanticIndexFingerprint{"fastembed", "all-MiniLM-L6-v2", "none", kDimension, 2};
  index.entries.reserve(kEntries);
  for (std::size_t i = 0; i < kEntries; ++i) {
    si::SemanticEntry e;
    // Five entries share a file and 1,000 a directory: entry 1234 belongs to m1/f246.ts. The paths
    // are only recorded in the index here, not created.
    e.file = root / fmt::format("m{}/f{}.ts", i / 1000, i / 5);
    e.name = fmt::format("symbol{}", i);
    e.embed_text = fmt::format("name:symbol{} file:m{}/f{}.ts kind:function name:symbol{} body:function symbol{}() {{}}",
                               i, i / 1000, i / 5, i, i);
    e.snippet = fmt::format("function symbol{}() {{}}", i);
    e.vector.assign(kDimension, static_cast<float>(i) * 1e-6f);
    // One stamp per file, taken at the first of its five entries: 1230 records f246.ts, and 1231
    // to 1234 add none.
    if (i % 5 == 0) index.record_stamp(e.file, {{1700000000, 1}, 2048, {}});
    index.entries.push_back(std::move(e));
  }
  // Has to name the file that persist writes for this storage and key, since cat and the size
  // counter read it directly.
  const fs::path file = qor::storage::semantic_index_dir(storage, kKey) / "semantic.bin";
  const std::string current = index.fingerprint->to_json();
  Timing timing;
  double write_ms = 0, load_ms = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    index.persist(storage, kKey);
    write_ms += ms_since(t0);
    t0 = Clock::now();
    auto loaded = si::SemanticIndex::load(storage, kKey, root, current, true);
    load_ms += ms_since(t0);
    // Comparing the entry count keeps a partial load from being reported as a fast one. After
    // SkipWithError the loop must be left explicitly.
    if (!loaded || loaded->entries.size() != kEntries) {
      state.SkipWithError("load failed");
      break;
    }
    // The redirect needs a shell, and the single quotes keep a path with spaces in one piece.
    if (!run_peer(timing, "sh", {"-c", "cat '" + file.string() + "' > /dev/null"})) {
      state.SkipWithError("cat failed");
      break;
    }
    ++timing.n;
  }
  timing.ours = write_ms + load_ms;
  timing.report(state);
  // When the first iteration fails, n is still zero and the averages below would divide by it.
  if (timing.n > 0) {
    state.counters["write_ms"] = write_ms / static_cast<double>(timing.n);
    state.counters["load_ms"] = load_ms / static_cast<double>(timing.n);
    state.counters["load_ratio"] = load_ms / timing.peer;
    state.counters["MB"] = static_cast<double>(fs::file_size(file)) / (1024.0 * 1024.0);
  }
}
BENCHMARK(IndexFile100k)->Iterations(3)->Unit(benchmark::kMillisecond);

void NoChangeRefresh20k(benchmark::State& state) {
  const auto& files = project_files();
  si::SemanticIndex index;
  index.project_root = project_root();
  // Stands in for the model: one constant vector of eight floats per text, so the answer has as
  // many vectors as the request and embedding costs next to nothing.
  si::EmbedBatch embed = [](const std::vector<std::string>& texts) {
    return tl::expected<std::vector<std::vector<float>>, std::string>(
        std::vector<std::vector<float>>(texts.size(), std::vector<float>(8, 0.5f)));
  };
  // Fills the empty index outside the timing; the timed calls then find every file already
  // indexed.
  if (!si::refresh_incremental(index, project_root(), files, embed, 256)) {
    state.SkipWithError("initial refresh failed");
    return;
  }
  // All 20,000 paths go on one command line, which counts against the system's argument limit.
  // Under the default directory a path has at most 25 characters, about half a megabyte in total;
  // a much longer QOR_BENCH_DIR raises that.
  std::vector<std::string> args = {"--no-names"};
  for (const auto& f : files) args.push_back(f.string());
  Timing timing;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto summary = si::refresh_incremental(index, project_root(), files, embed, 256);
    timing.ours += ms_since(t0);
    // Any changed or added file means the iteration did more than verify, so its time would not be
    // that of a no-change refresh.
    if (!summary || summary->changed != 0 || summary->added != 0) {
      state.SkipWithError("refresh found changes");
      break;
    }
    if (!run_peer(timing, "b3sum", args)) {
      state.SkipWithError("b3sum failed");
      break;
    }
    ++timing.n;
  }
  timing.report(state);
}
BENCHMARK(NoChangeRefresh20k)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

// Written out instead of BENCHMARK_MAIN so that the log filter is set before any benchmark runs.
int main(int argc, char** argv) {
  qor::log::init_with_filter("warn");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
