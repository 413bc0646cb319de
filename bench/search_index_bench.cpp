// The trigram index on a large real tree (the Linux sources: scripts/linux_corpus unpacks them;
// QOR_BENCH_CORPUS names another tree), beside ripgrep over the same files in the same run (hidden
// files searched, the heavy directories left out, as grep's walk does):
//   ColdBuild         SearchIndex::cold_build (all cores); x_rg_once = build time / one rg pass
//                     over the tree. cache_ratio = cache.bin size / corpus bytes (estimated from
//                     the index when the writer refuses the file: posting blob over the ceiling)
//   IndexedLiteral /  grep's indexed road (plan, candidates, read and match them) for a selective
//   IndexedRegex      literal and regex; rg_speedup = rg's time / the indexed search's
//   WarmRestart       read cache.bin and refresh it against the disk until the index is ready,
//                     on the largest top-level subtree whose cache the reader accepts (the whole
//                     corpus's posting blob is above the reader's ceiling, so it cold-builds)
//   RefreshOneFile    re-index one changed file in the whole corpus's index
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ignore/dir_names.h"
#include "lexical/pattern.h"
#include "search_index/cache_file.h"
#include "search_index/indexed_search.h"
#include "search_index/index.h"
#include "support/process.h"
#include "bench_inputs.h"

namespace {

namespace fs = std::filesystem;
using qor::search_index::SearchIndex;
using Clock = std::chrono::steady_clock;

constexpr const char* kLiteral = "kvm_set_msr_common";
constexpr const char* kRegex = "ieee80211_sta_ps_[a-z]+";
// Top-level subtrees tried for the warm restart, largest first.
constexpr const char* kSubtrees[] = {"drivers/net", "fs", "net", "sound", "arch/x86", "kernel", "mm"};

std::optional<fs::path> corpus() { return qor::bench::linux_corpus(QOR_SOURCE_DIR); }

std::uint64_t blob_bytes(const SearchIndex& index) {
  std::uint64_t n = 0;
  for (const auto& [key, list] : index.postings) n += list.size() * qor::search_index::cache_file::kPostingBytes;
  return n;
}

// The size cache.bin has for this index (the writer's layout), whether or not it may be written.
std::uint64_t layout_bytes(const SearchIndex& index) {
  std::uint64_t n = 16 + 8 + 4 * 5 + 8 + 4 + index.root.native().size() + index.ignore_fingerprint.size() +
                    index.git_head.value_or("").size();
  const std::size_t root_len = index.root.native().size() + 1;
  for (const auto& f : index.files) {
    if (f.live()) n += qor::search_index::cache_file::kFileEntryFixedBytes + f.path.size() - root_len;
  }
  n += 8 + blob_bytes(index) + 4;
  n += 8 + 4 + 4 + qor::search_index::cache_file::kLookupEntryBytes * index.postings.size() + 4;
  return n;
}

std::uint64_t corpus_bytes(const SearchIndex& index) {
  std::uint64_t n = 0;
  for (const auto& f : index.files) n += f.live() ? f.size : 0;
  return n;
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// One rg pass over the corpus with grep's walk rules; the median of three, in seconds.
double time_rg(const fs::path& root, std::vector<std::string> args) {
  std::vector<std::string> full = {"--count", "--hidden", "--no-messages", "--no-config"};
  for (std::string_view d : qor::ignore::dir_names::kHeavy) {
    full.insert(full.end(), {"-g", "!" + std::string(d) + "/"});
  }
  full.insert(full.end(), args.begin(), args.end());
  full.push_back(".");
  qor::process::Options o;
  o.cwd = root;
  o.timeout = std::chrono::minutes(5);
  std::vector<double> times;
  for (int i = 0; i < 3; ++i) {
    const auto t = Clock::now();
    auto r = qor::process::run("rg", full, o);
    if (!r) throw std::runtime_error("rg did not start");
    times.push_back(seconds_since(t));
  }
  std::sort(times.begin(), times.end());
  return times[1];
}

struct Shared {
  fs::path root;
  fs::path cache_dir;
  std::unique_ptr<SearchIndex> index;
  double build_s = 0;
};

Shared& shared() {
  static Shared s = [] {
    Shared s;
    auto c = corpus();
    if (!c) return s;
    s.root = fs::canonical(*c);
    s.cache_dir = fs::temp_directory_path() / "qor-search-index-bench";
    fs::remove_all(s.cache_dir);
    time_rg(s.root, {"zzqqxxnotthere"});  // both read the tree from the page cache
    const auto t = Clock::now();
    s.index = std::make_unique<SearchIndex>(SearchIndex::cold_build(s.root, qor::search_index::kDefaultMaxFileSize));
    s.build_s = seconds_since(t);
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

void ColdBuild(benchmark::State& state) {
  if (!need_corpus(state)) return;
  for (auto _ : state) {
    // The shared build (after an rg pass warmed the page cache) is the one measured.
    state.SetIterationTime(shared().build_s);
  }
  const auto& s = shared();
  const double rg = time_rg(s.root, {"zzqqxxnotthere"});
  state.counters["files"] = static_cast<double>(s.index->path_ids.size());
  state.counters["trigrams"] = static_cast<double>(s.index->postings.size());
  state.counters["corpus_MB"] = static_cast<double>(corpus_bytes(*s.index)) / 1e6;
  state.counters["blob_MB"] = static_cast<double>(blob_bytes(*s.index)) / 1e6;
  std::error_code ec;
  const auto written = fs::file_size(s.cache_dir / "cache.bin", ec);
  state.counters["cache_written"] = ec ? 0 : 1;
  const std::uint64_t bytes = ec ? layout_bytes(*s.index) : written;
  state.counters["cache_ratio"] = static_cast<double>(bytes) / static_cast<double>(corpus_bytes(*s.index));
  state.counters["rg_once_s"] = rg;
  state.counters["x_rg_once"] = s.build_s / rg;
}

void indexed(benchmark::State& state, const char* text, std::vector<std::string> rg_args) {
  if (!need_corpus(state)) return;
  auto pattern = qor::lexical::compile_pattern(text, {});
  if (!pattern) {
    state.SkipWithError("pattern did not compile");
    return;
  }
  const SearchIndex& index = *shared().index;
  std::uint64_t hits = 0;
  double spent = 0;
  std::int64_t n = 0;
  for (auto _ : state) {
    const auto t = Clock::now();
    auto r = qor::search_index::grep(index, *pattern, {}, {}, index.root, 1'000'000);
    spent += seconds_since(t);
    ++n;
    hits = r.total_matches;
    benchmark::DoNotOptimize(r);
  }
  const double rg = time_rg(shared().root, std::move(rg_args));
  state.counters["matches"] = static_cast<double>(hits);
  state.counters["rg_s"] = rg;
  state.counters["rg_speedup"] = rg / (spent / static_cast<double>(n));
}

void IndexedLiteral(benchmark::State& state) { indexed(state, kLiteral, {"-F", kLiteral}); }
void IndexedRegex(benchmark::State& state) { indexed(state, kRegex, {kRegex}); }

void WarmRestart(benchmark::State& state) {
  if (!need_corpus(state)) return;
  const fs::path dir = fs::temp_directory_path() / "qor-search-index-bench-subtree";
  fs::path picked;
  std::size_t files = 0;
  for (const char* sub : kSubtrees) {
    const fs::path root = shared().root / sub;
    if (!fs::is_directory(root)) continue;
    SearchIndex index = SearchIndex::cold_build(root, qor::search_index::kDefaultMaxFileSize);
    if (blob_bytes(index) > qor::search_index::cache_file::kMaxPostingBlobBytes) continue;
    fs::remove_all(dir);
    index.write_cache(dir, index.git_head);
    picked = fs::canonical(root);
    files = index.path_ids.size();
    break;
  }
  if (picked.empty()) {
    state.SkipWithError("no subtree's cache fits the reader's ceilings");
    return;
  }
  bool reused = true;
  for (auto _ : state) {
    auto cached = SearchIndex::read_cache(dir, picked);
    reused = reused && cached.has_value();
    if (cached) {
      cached->refresh_stale_files();
      cached->ready = true;
    }
    benchmark::DoNotOptimize(cached);
  }
  state.counters["files"] = static_cast<double>(files);
  state.counters["whole_corpus_reused"] = SearchIndex::read_cache(shared().cache_dir, shared().root) ? 1 : 0;
  state.SetLabel(picked.lexically_relative(shared().root).string());
  if (!reused) state.SkipWithError("the subtree's cache.bin was not read back");
}

void RefreshOneFile(benchmark::State& state) {
  if (!need_corpus(state)) return;
  const fs::path file = shared().root / "kernel/fork.c";
  for (auto _ : state) shared().index->update_file(file);
}

}  // namespace

BENCHMARK(ColdBuild)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
BENCHMARK(IndexedLiteral)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(IndexedRegex)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(WarmRestart)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(RefreshOneFile)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
