// The local embedding model on a real corpus's texts: qor's embed (tokenize, run, pool) beside
// the bare runtime running the same model on the same token batches through onnxruntime-node.
// The model has the real one's shape (6 layers, hidden 384, 12 heads, FFN 1536, vocabulary
// 30,522) with random weights; the texts are 40-line blocks of this repository's src/ files, and
// the vocabulary is built from them (the real model files cannot be had here). Both sides use the
// same thread count and optimisation level.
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
#include "support/process.h"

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

void run_or_die(const std::string& program, const std::vector<std::string>& args, std::string* out = nullptr) {
  qor::process::Options o;
  o.timeout = std::chrono::minutes(10);
  o.env = {{"NODE_PATH", QOR_SOURCE_DIR "/deps/node_modules"}};
  auto r = qor::process::run(program, args, o);
  if (!r || !r->success()) {
    std::fprintf(stderr, "%s failed: %s\n", program.c_str(), r ? r->err.c_str() : r.error().message.c_str());
    std::exit(1);
  }
  if (out) *out = r->out;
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
    fs::path snap = s.cache / "models--Qdrant--all-MiniLM-L6-v2-onnx" / "snapshots" / "bench";
    s.model = snap / "model.onnx";
    const std::string script = QOR_SOURCE_DIR "/tests/unit/local_embed/make_model.py";
    if (!fs::exists(s.model)) {
      fs::create_directories(snap);
      run_or_die("/usr/bin/python3", {script, "bert", s.model.string()});
      std::vector<std::string> args{script, "vocab", (snap / "tokenizer.json").string()};
      for (const auto& f : files) args.push_back(f.string());
      run_or_die("/usr/bin/python3", args);
    }
    ::setenv("FASTEMBED_CACHE_DIR", s.cache.c_str(), 1);
    if (!std::getenv("ORT_DYLIB_PATH")) ::setenv("ORT_DYLIB_PATH", QOR_ORT_LIBRARY, 1);
    return s;
  }();
  return s;
}

// The token batches qor's embed runs, for the peer.
fs::path write_batches(const Setup& s) {
  auto tok = Tokenizer::from_file(s.model.parent_path() / "tokenizer.json");
  if (!tok || !tok->set_truncation(kMaxTokens)) std::exit(1);
  auto enc = tok->encode_batch(s.texts);
  std::vector<std::size_t> lengths;
  for (const auto& e : *enc) lengths.push_back(e.size());
  nlohmann::json batches = nlohmann::json::array();
  for (auto span : plan_chunks(lengths)) {
    std::size_t width = 1;
    for (std::size_t i = 0; i < span.count; ++i) width = std::max(width, (*enc)[span.start + i].size());
    std::vector<std::uint32_t> ids(span.count * width, 0), mask(span.count * width, 0);
    for (std::size_t i = 0; i < span.count; ++i) {
      const auto& e = (*enc)[span.start + i];
      std::copy(e.ids.begin(), e.ids.end(), ids.begin() + static_cast<std::ptrdiff_t>(i * width));
      std::copy(e.attention_mask.begin(), e.attention_mask.end(), mask.begin() + static_cast<std::ptrdiff_t>(i * width));
    }
    batches.push_back({{"rows", span.count}, {"width", width}, {"ids", ids}, {"mask", mask}});
  }
  fs::path out = s.cache / "batches.json";
  std::ofstream(out) << batches.dump();
  return out;
}

void PeerRuntime(benchmark::State& state) {
  auto& s = setup();
  fs::path batches = write_batches(s);
  std::string out;
  run_or_die("node", {QOR_SOURCE_DIR "/bench/local_embed_peer.js", s.model.string(), batches.string(),
                      std::to_string(intra_op_threads()), "3"},
             &out);
  s.peer_seconds = nlohmann::json::parse(out)["seconds"].get<double>();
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
