// count_tokens on 128 KiB texts beside the tokenizer package's countTokens under Node on the same
// texts in the same run: English prose (the licence texts of /usr/share/common-licenses), C source
// (sqlite3.h), CJK (generated Chinese sentences), minified JavaScript (lodash.min.js of the tools
// manifest) and one run of 131,072 "a", which is a single piece to merge.
// Counters: ours_ms (best of the iterations), peer_ms (best countTokens call, which builds its
// tokenizer each time as the package defines it), peer_encode_ms (best encode with a tokenizer
// built beforehand), ratio = ours / peer and ratio_encode = ours / peer_encode (below 1: faster),
// and same_count (1 when both sides counted alike).
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_peer.h"
#include "tokenizer/claude.h"

namespace {

namespace fs = std::filesystem;
constexpr std::size_t kSize = 128 * 1024;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Repeats `text` up to kSize bytes, cut back to a character boundary.
std::string to_size(const std::string& text) {
  std::string out;
  while (out.size() < kSize) out += text;
  std::size_t n = kSize;
  while (n > 0 && (static_cast<unsigned char>(out[n]) & 0xC0) == 0x80) --n;
  out.resize(n);
  return out;
}

std::string prose() {
  std::string text;
  for (const char* name : {"GPL-3", "Apache-2.0", "LGPL-2.1", "GPL-2", "MPL-2.0", "GFDL-1.3"})
    text += read_file(fs::path("/usr/share/common-licenses") / name);
  return to_size(text);
}

std::string cjk() {
  std::mt19937 rng(109);
  std::string text;
  while (text.size() < kSize + 64) {
    for (int i = 0, n = 8 + int(rng() % 24); i < n; ++i) {
      char32_t c = 0x4E00 + rng() % (0x9FA5 - 0x4E00);
      text += char(0xE0 | (c >> 12));
      text += char(0x80 | ((c >> 6) & 0x3F));
      text += char(0x80 | (c & 0x3F));
    }
    text += rng() % 4 ? "\xE3\x80\x81" : "\xE3\x80\x82\n";  // 、 or 。 and a line end
  }
  return to_size(text);
}

struct Case {
  const char* name;
  std::string text;
  nlohmann::json peer;  // count, count_ms, encode_ms
};

std::vector<Case>& cases() {
  static std::vector<Case> all = [] {
    std::vector<Case> c;
    c.push_back({"Prose", prose(), {}});
    c.push_back({"CSource", to_size(read_file("/usr/include/sqlite3.h")), {}});
    c.push_back({"Cjk", cjk(), {}});
    c.push_back({"MinifiedJs", to_size(read_file(fs::path(QOR_SOURCE_DIR) / "tools/node_modules/lodash/lodash.min.js")), {}});
    c.push_back({"OneLetterRun", std::string(131072, 'a'), {}});
    // The peer runs once for all texts, before any timing of ours.
    nlohmann::json texts = nlohmann::json::array();
    for (const Case& k : c) texts.push_back(k.text);
    const fs::path file = fs::temp_directory_path() / "qor-tokenizer-bench-texts.json";
    std::ofstream(file) << texts.dump();
    qor::process::Options o;
    o.env = {{"NODE_PATH", std::string(QOR_SOURCE_DIR) + "/deps/node_modules"}};
    o.timeout = std::chrono::minutes(10);
    auto r = qor::process::run("node", {std::string(QOR_SOURCE_DIR) + "/bench/tokenizer_peer.js", file.string()}, o);
    fs::remove(file);
    if (!r || !r->success()) throw std::runtime_error("peer failed: " + (r ? r->err : r.error().message));
    nlohmann::json peer = nlohmann::json::parse(r->out);
    for (std::size_t i = 0; i < c.size(); ++i) c[i].peer = peer[i];
    return c;
  }();
  return all;
}

void Count(benchmark::State& state, std::size_t which) {
  const Case& c = cases()[which];
  double best = std::numeric_limits<double>::infinity();
  std::uint64_t count = 0;
  for (auto _ : state) {
    const auto t0 = qor::bench::Clock::now();
    count = qor::tokenizer::claude::count_tokens(c.text);
    best = std::min(best, qor::bench::ms_since(t0));
    benchmark::DoNotOptimize(count);
  }
  const double peer = c.peer["count_ms"].get<double>(), encode = c.peer["encode_ms"].get<double>();
  state.counters["ours_ms"] = best;
  state.counters["peer_ms"] = peer;
  state.counters["peer_encode_ms"] = encode;
  state.counters["ratio"] = best / peer;
  state.counters["ratio_encode"] = best / encode;
  state.counters["tokens"] = static_cast<double>(count);
  state.counters["same_count"] = count == c.peer["count"].get<std::uint64_t>() ? 1 : 0;
}

}  // namespace

BENCHMARK_CAPTURE(Count, Prose, 0)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();
BENCHMARK_CAPTURE(Count, CSource, 1)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();
BENCHMARK_CAPTURE(Count, Cjk, 2)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();
BENCHMARK_CAPTURE(Count, MinifiedJs, 3)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();
BENCHMARK_CAPTURE(Count, OneLetterRun, 4)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

BENCHMARK_MAIN();
