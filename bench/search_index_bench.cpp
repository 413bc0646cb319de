// The trigram index on a large real tree (the Linux sources: scripts/linux_corpus unpacks them;
// QOR_BENCH_CORPUS names another tree), beside ripgrep searching the same tree in the same run:
//   ColdBuild         SearchIndex::cold_build (all cores) vs RgOnce, rg reading the whole tree once
//   IndexedLiteral /  the indexed road for a selective literal and a selective regex: plan, evaluate
//   IndexedRegex      the postings, read and match the candidates; vs RgLiteral / RgRegex
//   WarmRestart       read cache.bin and refresh it against the disk until the index is ready
//   RefreshOneFile    re-index one changed file
// Counters: files, trigrams, cache_bytes and cache_ratio (cache.bin size / corpus bytes).
#include <benchmark/benchmark.h>

#include <re2/re2.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "search_index/candidates.h"
#include "search_index/index.h"
#include "search_index/query.h"
#include "support/process.h"

namespace {

namespace fs = std::filesystem;
using qor::search_index::SearchIndex;

constexpr const char* kLiteral = "kmem_cache_alloc_node_track_caller";
constexpr const char* kRegex = "ieee80211_[a-z]+_sta_ps";

std::optional<fs::path> corpus() {
  if (const char* c = std::getenv("QOR_BENCH_CORPUS")) return fs::path(c);
  const fs::path def = fs::path(QOR_SOURCE_DIR) / "build/corpus/linux";
  if (fs::exists(def / ".unpacked")) return def;
  return std::nullopt;
}

struct Shared {
  fs::path root;
  fs::path cache_dir;
  std::unique_ptr<SearchIndex> index;
  std::uint64_t corpus_bytes = 0;
};

Shared& shared() {
  static Shared s = [] {
    Shared s;
    auto c = corpus();
    if (!c) return s;
    s.root = fs::canonical(*c);
    s.cache_dir = fs::temp_directory_path() / "qor-search-index-bench";
    s.index = std::make_unique<SearchIndex>(SearchIndex::cold_build(s.root, qor::search_index::kDefaultMaxFileSize));
    for (const auto& f : s.index->files) s.corpus_bytes += f.live() ? f.size : 0;
    s.index->write_cache(s.cache_dir, s.index->git_head);
    return s;
  }();
  return s;
}

bool need_corpus(benchmark::State& state) {
  if (shared().index) return true;
  state.SkipWithError("no corpus: run scripts/linux_corpus or set QOR_BENCH_CORPUS");
  return false;
}

void run_rg(const std::vector<std::string>& args) {
  qor::process::Options o;
  o.cwd = shared().root;
  o.timeout = std::chrono::minutes(5);
  auto r = qor::process::run("rg", args, o);
  if (!r) throw std::runtime_error("rg did not start");
}

std::size_t indexed_search(const qor::search_index::PatternText& pattern) {
  const SearchIndex& index = *shared().index;
  const auto q = qor::search_index::build_query(pattern);
  const auto c = qor::search_index::evaluate_query(index, q);
  const auto kept = qor::search_index::kept_entries(index, c.ids, index.root, nullptr);
  RE2 re(pattern.text);
  std::size_t hits = 0;
  for (const auto* f : kept) {
    std::ifstream in(f->path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string content = ss.str();
    hits += pattern.kind == qor::search_index::PatternText::Kind::Literal ? content.find(pattern.text) != std::string::npos
                                                                           : RE2::PartialMatch(content, re);
  }
  return hits;
}

void ColdBuild(benchmark::State& state) {
  if (!need_corpus(state)) return;
  for (auto _ : state) {
    SearchIndex index = SearchIndex::cold_build(shared().root, qor::search_index::kDefaultMaxFileSize);
    benchmark::DoNotOptimize(index.postings.size());
  }
  const auto& s = shared();
  state.counters["files"] = static_cast<double>(s.index->path_ids.size());
  state.counters["trigrams"] = static_cast<double>(s.index->postings.size());
  std::error_code ec;
  const auto bytes = fs::file_size(s.cache_dir / "cache.bin", ec);
  state.counters["cache_bytes"] = ec ? 0.0 : static_cast<double>(bytes);
  state.counters["cache_ratio"] = ec ? 0.0 : static_cast<double>(bytes) / static_cast<double>(s.corpus_bytes);
}

void RgOnce(benchmark::State& state) {
  if (!need_corpus(state)) return;
  for (auto _ : state) run_rg({"-c", "zzqqxxnotthere", "."});
}

void IndexedLiteral(benchmark::State& state) {
  if (!need_corpus(state)) return;
  for (auto _ : state) benchmark::DoNotOptimize(indexed_search({qor::search_index::PatternText::Kind::Literal, kLiteral, false}));
}
void RgLiteral(benchmark::State& state) {
  if (!need_corpus(state)) return;
  for (auto _ : state) run_rg({"-c", "-F", kLiteral, "."});
}
void IndexedRegex(benchmark::State& state) {
  if (!need_corpus(state)) return;
  for (auto _ : state) benchmark::DoNotOptimize(indexed_search({qor::search_index::PatternText::Kind::Regex, kRegex, false}));
}
void RgRegex(benchmark::State& state) {
  if (!need_corpus(state)) return;
  for (auto _ : state) run_rg({"-c", kRegex, "."});
}

void WarmRestart(benchmark::State& state) {
  if (!need_corpus(state)) return;
  bool reused = true;
  for (auto _ : state) {
    auto cached = SearchIndex::read_cache(shared().cache_dir, shared().root);
    reused = reused && cached.has_value();
    if (cached) {
      cached->refresh_stale_files();
      cached->ready = true;
    }
    benchmark::DoNotOptimize(cached);
  }
  if (!reused) state.SkipWithError("cache.bin was not written or not read back (over the reader's ceilings)");
}

void RefreshOneFile(benchmark::State& state) {
  if (!need_corpus(state)) return;
  const fs::path file = shared().root / "kernel/fork.c";
  for (auto _ : state) shared().index->update_file(file);
}

}  // namespace

BENCHMARK(ColdBuild)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(RgOnce)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(IndexedLiteral)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(RgLiteral)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(IndexedRegex)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(RgRegex)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(WarmRestart)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(RefreshOneFile)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
