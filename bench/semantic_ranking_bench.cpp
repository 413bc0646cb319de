// The query side of semantic search, in process:
//   Query100k     one query with a cached vector over 100,000 entries of 384 floats: the cosine
//                 scan (norms already computed for the index), the pool, the merge, the previews
//                 of three results, the result objects, the answer text and the JSON dump. Peer:
//                 numpy's M @ q over the same float32 matrix in the same run (OPENBLAS_CORETYPE
//                 and OPENBLAS_L2_SIZE unset for that command). Both report the median of their
//                 runs; ours_max_ms is our slowest. Goal: under 20 ms.
//   EvidenceLinux gather_lexical_evidence for a few queries over the trigram index of the Linux
//                 sources (scripts/linux_corpus unpacks them; QOR_BENCH_CORPUS names another
//                 tree); skipped without the corpus. Reports ms per query.
// Inputs live under $QOR_BENCH_DIR (default /tmp/qsrb); the matrix file is removed at the end.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "search_index/index.h"
#include "semantic_index/evidence.h"
#include "semantic_index/index.h"
#include "semantic_index/rank.h"
#include "semantic_index/results.h"
#include "support/log.h"
#include "support/process.h"
#include "bench_inputs.h"
#include "bench_peer.h"

namespace {

namespace fs = std::filesystem;
namespace si = qor::semantic_index;
using qor::bench::Clock;
using qor::bench::ms_since;

constexpr std::size_t kEntries = 100000;
constexpr std::size_t kDim = 384;
constexpr std::size_t kFiles = 1000;
constexpr std::uint64_t kTopK = 10;

fs::path bench_dir() {
  const char* env = std::getenv("QOR_BENCH_DIR");
  return env ? fs::path(env) : fs::path("/tmp/qsrb");
}

struct Numbers {
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  float next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return static_cast<float>(state >> 40) / static_cast<float>(1u << 24) * 2.0f - 1.0f;
  }
};

// 100,000 entries spread over 1,000 real files of 60 lines, so the previews read files.
std::shared_ptr<const si::SemanticIndex> make_index() {
  const fs::path root = bench_dir() / "p";
  fs::create_directories(root);
  std::string body;
  for (int i = 0; i < 60; ++i) body += fmt::format("    statement_{} = compute({});\n", i, i);
  auto index = std::make_shared<si::SemanticIndex>();
  index->project_root = root;
  index->dimension = kDim;
  Numbers numbers;
  for (std::size_t f = 0; f < kFiles; ++f) {
    const fs::path file = root / fmt::format("f{}.py", f);
    if (!fs::exists(file)) std::ofstream(file) << body;
  }
  index->entries.reserve(kEntries);
  for (std::size_t i = 0; i < kEntries; ++i) {
    si::SemanticEntry e;
    e.file = root / fmt::format("f{}.py", i % kFiles);
    e.name = fmt::format("symbol_{}", i);
    e.snippet = "def symbol(): ...";
    e.start_line = static_cast<std::uint32_t>(i % 40);
    e.end_line = e.start_line + 15;
    e.exported = i % 3 == 0;
    e.kind = qor::parser::SymbolKind::Function;
    e.vector.resize(kDim);
    for (float& x : e.vector) x = numbers.next();
    index->entries.push_back(std::move(e));
  }
  return index;
}

void write_floats(const fs::path& path, const float* data, std::size_t n) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(n * sizeof(float)));
}

void Query100k(benchmark::State& state) {
  const auto index = make_index();
  Numbers numbers{42};
  std::vector<float> q(kDim);
  for (float& x : q) x = numbers.next();
  si::ScanNorms norms;
  norms.of(index);  // once per index, as the query path keeps them

  std::vector<double> ours;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const si::RankedHits ranked = si::rank_semantic_entries(*index, norms.of(index), q, si::candidate_pool_size(kTopK));
    auto results = si::merge_results(ranked.hits, {}, qor::query_shape::Kind::NaturalLanguage, kTopK + 1);
    results.resize(kTopK);
    const bool zoom = si::apply_source_previews(results, index->project_root);
    nlohmann::json body = {{"results", si::result_objects(results)},
                           {"text", si::answer_text(results, index->project_root, true, zoom)}};
    benchmark::DoNotOptimize(body.dump());
    ours.push_back(ms_since(t0));
  }

  const fs::path matrix = bench_dir() / "matrix.f32", query = bench_dir() / "query.f32";
  {
    std::ofstream out(matrix, std::ios::binary | std::ios::trunc);
    for (const auto& e : index->entries) {
      out.write(reinterpret_cast<const char*>(e.vector.data()), static_cast<std::streamsize>(kDim * sizeof(float)));
    }
  }
  write_floats(query, q.data(), q.size());
  const std::string script = std::string(QOR_SOURCE_DIR) + "/bench/semantic_ranking_peer.py";
  qor::process::Options options;
  options.env_remove = {"OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE"};
  options.timeout = std::chrono::minutes(5);
  auto peer = qor::process::run("/usr/bin/python3",
                                {script, matrix.string(), query.string(), std::to_string(kEntries),
                                 std::to_string(kDim), "30"},
                                options);
  fs::remove(matrix);
  fs::remove(query);
  if (!peer || !peer->success()) {
    state.SkipWithError("the numpy peer failed");
    return;
  }
  // Medians on both sides: the peer reports its median, and on a shared machine a mean follows
  // whoever else runs.
  const double peer_ms = std::stod(peer->out);
  std::sort(ours.begin(), ours.end());
  const double ours_ms = ours[ours.size() / 2];
  state.counters["ours_ms"] = ours_ms;
  state.counters["ours_max_ms"] = ours.back();
  state.counters["peer_ms"] = peer_ms;
  state.counters["ratio"] = ours_ms / peer_ms;
  state.SetLabel(peer->out.substr(peer->out.find('\n') + 1));
}
BENCHMARK(Query100k)->Unit(benchmark::kMillisecond)->Iterations(30);

std::optional<fs::path> corpus() { return qor::bench::linux_corpus(QOR_SOURCE_DIR); }

void EvidenceLinux(benchmark::State& state) {
  const auto root = corpus();
  if (!root) {
    state.SkipWithError("no corpus: run scripts/linux_corpus or set QOR_BENCH_CORPUS");
    return;
  }
  static const qor::search_index::SearchIndex index =
      qor::search_index::SearchIndex::cold_build(*root, qor::search_index::kDefaultMaxFileSize);
  const std::pair<const char*, qor::query_shape::Kind> queries[] = {
      {"kmalloc_array", qor::query_shape::Kind::Identifier},
      {"spin lock", qor::query_shape::Kind::NaturalLanguage},
      {"ieee80211_sta_ps_transition", qor::query_shape::Kind::Identifier}};
  double total = 0;
  std::size_t n = 0;
  for (auto _ : state) {
    for (auto [query, kind] : queries) {
      const auto t0 = Clock::now();
      benchmark::DoNotOptimize(si::gather_lexical_evidence(&index, query, kind));
      total += ms_since(t0);
      ++n;
    }
  }
  state.counters["ms_per_query"] = total / static_cast<double>(n);
}
BENCHMARK(EvidenceLinux)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

int main(int argc, char** argv) {
  qor::log::init_with_filter("warn");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
