// The local embedding model of the benchmarks and its peer, the bare runtime through
// onnxruntime-node. The model has the real one's shape (6 layers, hidden 384, 12 heads, FFN 1536,
// vocabulary 30,522) with random weights, and a vocabulary built from the benchmark's own texts:
// the real model files cannot be had here. Needs QOR_SOURCE_DIR and QOR_ORT_LIBRARY.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "local_embed/embedder.h"
#include "support/process.h"

namespace qor::bench {

inline void run_or_die(const std::string& program, const std::vector<std::string>& args,
                       std::string* out = nullptr) {
  process::Options o;
  o.timeout = std::chrono::hours(4);
  o.env = {{"NODE_PATH", QOR_SOURCE_DIR "/deps/node_modules"}};
  auto r = process::run(program, args, o);
  if (!r || !r->success()) {
    std::fprintf(stderr, "%s failed: %s\n", program.c_str(), r ? r->err.c_str() : r.error().message.c_str());
    std::exit(1);
  }
  if (out) *out = r->out;
}

// Makes the model under `cache` once (the vocabulary from `vocab_files`) and points this process
// and its children at it. Returns the model file.
inline std::filesystem::path bench_embedding_model(const std::filesystem::path& cache,
                                                   const std::vector<std::filesystem::path>& vocab_files) {
  namespace fs = std::filesystem;
  fs::path snap = cache / "models--Qdrant--all-MiniLM-L6-v2-onnx" / "snapshots" / "bench";
  fs::path model = snap / "model.onnx";
  const std::string script = QOR_SOURCE_DIR "/tests/unit/local_embed/make_model.py";
  if (!fs::exists(model) || !fs::exists(snap / "tokenizer.json")) {
    fs::create_directories(snap);
    run_or_die("/usr/bin/python3", {script, "bert", model.string()});
    std::vector<std::string> args{script, "vocab", (snap / "tokenizer.json").string()};
    for (const auto& f : vocab_files) args.push_back(f.string());
    run_or_die("/usr/bin/python3", args);
  }
  ::setenv("FASTEMBED_CACHE_DIR", cache.c_str(), 1);
  if (!std::getenv("ORT_DYLIB_PATH")) ::setenv("ORT_DYLIB_PATH", QOR_ORT_LIBRARY, 1);
  return model;
}

// The token batches qor's embed makes of `texts` (its tokenizer, truncation and batch plan),
// written as the peer reads them.
inline void write_token_batches(const std::filesystem::path& model, const std::vector<std::string>& texts,
                                const std::filesystem::path& out) {
  using namespace qor::local_embed;
  auto tok = Tokenizer::from_file(model.parent_path() / "tokenizer.json");
  if (!tok || !tok->set_truncation(kMaxTokens)) std::exit(1);
  auto enc = tok->encode_batch(texts);
  if (!enc) std::exit(1);
  std::vector<std::size_t> lengths;
  for (const auto& e : *enc) lengths.push_back(e.size());
  std::ofstream file(out);
  file << '[';
  bool first = true;
  for (auto span : plan_chunks(lengths)) {
    std::size_t width = 1;
    for (std::size_t i = 0; i < span.count; ++i) width = std::max(width, (*enc)[span.start + i].size());
    std::vector<std::uint32_t> ids(span.count * width, 0), mask(span.count * width, 0);
    for (std::size_t i = 0; i < span.count; ++i) {
      const auto& e = (*enc)[span.start + i];
      std::copy(e.ids.begin(), e.ids.end(), ids.begin() + static_cast<std::ptrdiff_t>(i * width));
      std::copy(e.attention_mask.begin(), e.attention_mask.end(), mask.begin() + static_cast<std::ptrdiff_t>(i * width));
    }
    // One batch at a time: a large corpus's batches do not fit one JSON value in memory comfortably.
    if (!first) file << ',';
    first = false;
    file << nlohmann::json{{"rows", span.count}, {"width", width}, {"ids", ids}, {"mask", mask}}.dump();
  }
  file << ']';
}

// Mean seconds of one pass of the bare runtime over the batches, after `warmup` passes.
inline double peer_runtime_seconds(const std::filesystem::path& model, const std::filesystem::path& batches,
                                   int threads, int repeats, int warmup = 1) {
  std::string out;
  run_or_die("node", {QOR_SOURCE_DIR "/bench/local_embed_peer.js", model.string(), batches.string(),
                      std::to_string(threads), std::to_string(repeats), std::to_string(warmup)},
             &out);
  return nlohmann::json::parse(out)["seconds"].get<double>();
}

}  // namespace qor::bench
