// The local embedding model on a real corpus's texts: qor's embed (tokenize, run, pool) beside
// the bare runtime running the same model on the same token batches through onnxruntime-node.
// The model is bench_embed.h's; the texts are 40-line blocks of this repository's src/ files, and
// the vocabulary is built from them. Both sides use the same thread count and optimisation level.
//   PeerRuntime  onnxruntime-node: session.run over the batches qor's chunk rule makes
//   QorEmbed     LocalEmbedder::embed over the texts
// Each reports chunks/s; QorEmbed also reports its time over the peer's ("ratio").
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "local_embed/embedder.h"
#include "bench_embed.h"

namespace {

namespace fs = std::filesystem;
using namespace qor::local_embed;

constexpr std::size_t kChunks = 256;
constexpr int kLinesPerChunk = 40;

struct Setup {
  fs::path cache, model;
  std::vector<std::string> texts;
  double peer_seconds = 0;
};

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

Setup& setup() {
  static Setup s = [] {
    Setup s;
    std::vector<fs::path> files;
    for (const auto& e : fs::recursive_directory_iterator(QOR_SOURCE_DIR "/src")) {
      if (e.is_regular_file() && (e.path().extension() == ".cpp" || e.path().extension() == ".h")) files.push_back(e.path());
    }
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
      std::istringstream in(read_file(f));
      std::string line, block;
      int n = 0;
      while (std::getline(in, line) && s.texts.size() < kChunks) {
        block += line + "\n";
        if (++n == kLinesPerChunk) {
          s.texts.push_back(f.filename().string() + "\n" + block);
          block.clear();
          n = 0;
        }
      }
    }
    s.cache = fs::path(QOR_BINARY_DIR) / "local_embed_bench_cache";
    s.model = qor::bench::bench_embedding_model(s.cache, files);
    return s;
  }();
  return s;
}

void PeerRuntime(benchmark::State& state) {
  auto& s = setup();
  fs::path batches = s.cache / "batches.json";
  qor::bench::write_token_batches(s.model, s.texts, batches);
  s.peer_seconds = qor::bench::peer_runtime_seconds(s.model, batches, intra_op_threads(), 3);
  for (auto _ : state) state.SetIterationTime(s.peer_seconds);
  state.counters["chunks_per_s"] = static_cast<double>(s.texts.size()) / s.peer_seconds;
}

void QorEmbed(benchmark::State& state) {
  auto& s = setup();
  auto e = LocalEmbedder::create("all-MiniLM-L6-v2");
  if (!e) {
    state.SkipWithError(e.error().c_str());
    return;
  }
  (void)e->embed(s.texts);  // warm-up, as the peer has
  double total = 0;
  std::int64_t passes = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto v = e->embed(s.texts);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!v) state.SkipWithError(v.error().c_str());
    state.SetIterationTime(secs);
    total += secs;
    ++passes;
  }
  double mean = total / static_cast<double>(std::max<std::int64_t>(1, passes));
  state.counters["chunks_per_s"] = static_cast<double>(s.texts.size()) / mean;
  if (s.peer_seconds > 0) state.counters["ratio"] = mean / s.peer_seconds;
}

BENCHMARK(PeerRuntime)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(QorEmbed)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
