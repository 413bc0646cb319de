// The remote embedding client against a fake OpenAI-compatible endpoint on 127.0.0.1
// (tests/unit/embedding/fake_endpoint.py):
//   PeerCurlJsonLoads  the floor: curl posting the request and fetching the reply of 1024 vectors
//                      of 1536 numbers (about 20 MB of JSON), plus Python's json.loads of it
//   QorEmbedBatch      EmbeddingModel::embed of 1024 texts against the same reply (host check,
//                      request, reply read into vectors); reports its time over the peer's
//                      ("ratio")
//   QorEmbedOneText    round trips per second for a one-text batch (384 numbers)
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "embedding/embedding_model.h"
#include "loopback_server.h"
#include "support/process.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace qor::embedding;

// The Python check in PeerCurlJsonLoads repeats this count as a literal 1024, so the two must
// change together.
constexpr int kBatch = 1024;
constexpr int kDims = 1536;

// fake_endpoint.py answering every request with one canned reply.
struct Endpoint {
  qor::test::LoopbackServer server;
  // start() is static because it runs while server is still being initialised. Port 0 means there
  // is no server to measure against, and the whole process ends with status 1.
  Endpoint(const fs::path& dir, const nlohmann::json& reply) : server(start(dir, reply)) {
    if (server.port() == 0) std::exit(1);
  }
  static qor::test::LoopbackServer start(const fs::path& dir, const nlohmann::json& reply) {
    fs::create_directories(dir);
    // The plan is an array holding the one reply. The temporary stream closes at the end of this
    // statement, so the file is complete before the server is given its path.
    std::ofstream(dir / "plan.json") << nlohmann::json::array({reply}).dump();
    return qor::test::LoopbackServer(QOR_SOURCE_DIR "/tests/unit/embedding/fake_endpoint.py",
                                     {(dir / "plan.json").string(), "/dev/null"});
  }
  std::string url() const { return fmt::format("http://127.0.0.1:{}", server.port()); }
};

// State shared by the three benchmarks. Members initialise in declaration order, so dir must stay
// above the two endpoints that write their plans below it.
struct Setup {
  fs::path dir = fs::temp_directory_path() / fmt::format("qor-embedding-bench-{}", ::getpid());
  Endpoint batch{dir / "batch", {{"dims", kDims}, {"count", kBatch}}};
  Endpoint single{dir / "single", {{"dims", 384}, {"count", 1}}};
  std::vector<std::string> texts;
  // Mean seconds per peer pass, left by PeerCurlJsonLoads for QorEmbedBatch; 0 means the peer has
  // not run.
  double peer_seconds = 0;
  Setup() {
    ::setenv("no_proxy", "*", 1);
    // Doubled braces print as single ones: i = 7 gives "fn item_7() -> u32 { 7 }".
    for (int i = 0; i < kBatch; ++i) texts.push_back(fmt::format("fn item_{}() -> u32 {{ {} }}", i, i));
  }
  ~Setup() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// Built on the first call, so both servers start once and serve every benchmark that follows.
Setup& setup() {
  static Setup s;
  return s;
}

EmbeddingModel make_model(const std::string& url) {
  qor::config::SemanticConfig cfg;
  cfg.backend = qor::config::SemanticBackend::OpenAiCompatible;
  cfg.model = "bench";
  cfg.base_url = url;
  cfg.timeout_ms = 120000;
  auto m = EmbeddingModel::from_config(cfg);
  if (!m) {
    std::fprintf(stderr, "%s\n", m.error().c_str());
    std::exit(1);
  }
  // *m is an lvalue, so without the move the model would be copied out of the result.
  return std::move(*m);
}

// Wall time of a whole child process, launch and exit included. A failed run ends the program, so
// callers never see a time from one.
double run_seconds(const std::string& program, const std::vector<std::string>& args, std::string* out = nullptr) {
  qor::process::Options o;
  o.timeout = std::chrono::minutes(2);
  const auto start = Clock::now();
  auto r = qor::process::run(program, args, o);
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  if (!r || !r->success()) {
    std::fprintf(stderr, "%s failed: %s\n", program.c_str(), r ? r->err.c_str() : r.error().message.c_str());
    std::exit(1);
  }
  if (out) *out = r->out;
  return secs;
}

// A pass is curl's whole run plus only the parse time the script prints; Python's start-up and
// file read stay out. A fetch of 0.03 s and a parse of 0.15 s count as 0.18 s.
void PeerCurlJsonLoads(benchmark::State& state) {
  auto& s = setup();
  const fs::path request = s.dir / "request.json", reply = s.dir / "reply.json";
  std::ofstream(request) << nlohmann::json{{"input", s.texts}, {"model", "bench"}}.dump();
  // With -f an HTTP error becomes a non-zero exit, which run_seconds treats as failure instead of
  // timing an error page.
  const std::vector<std::string> curl_args{"-s", "-f", "-o", reply.string(), "-H", "content-type: application/json",
                                           "--data-binary", "@" + request.string(), s.batch.url() + "/v1/embeddings"};
  run_seconds("curl", curl_args);  // warm-up: the server builds its reply once
  const std::string loads =
      "import json,sys,time\n"
      "b=open(sys.argv[1],'rb').read()\n"
      "t=time.perf_counter();d=json.loads(b);e=time.perf_counter()-t\n"
      "assert len(d['data'])==1024\n"
      "print(e)\n";
  double total = 0;
  std::int64_t passes = 0;
  for (auto _ : state) {
    const double fetch = run_seconds("curl", curl_args);
    std::string out;
    run_seconds("/usr/bin/python3", {"-c", loads, reply.string()}, &out);
    const double secs = fetch + std::stod(out);
    state.SetIterationTime(secs);
    total += secs;
    ++passes;
  }
  // The floor of 1 avoids dividing by zero when no pass ran.
  s.peer_seconds = total / static_cast<double>(std::max<std::int64_t>(1, passes));
  state.counters["reply_MB"] = static_cast<double>(fs::file_size(reply)) / 1e6;
}

void QorEmbedBatch(benchmark::State& state) {
  auto& s = setup();
  EmbeddingModel m = make_model(s.batch.url());
  (void)m.embed(s.texts);  // warm-up, as the peer has
  double total = 0;
  std::int64_t passes = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto v = m.embed(s.texts);
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    // The order matters: the result is tested before its size, and the size before the first
    // vector is read. Only that first vector's length is checked.
    if (!v || v->size() != kBatch || (*v)[0].size() != kDims) {
      state.SkipWithError(v ? "wrong shape" : v.error().c_str());
      return;
    }
    state.SetIterationTime(secs);
    total += secs;
    ++passes;
  }
  const double mean = total / static_cast<double>(std::max<std::int64_t>(1, passes));
  // Below 1 the client beats the peer: a mean of 90 ms against 180 ms gives 0.5. Without a peer
  // time the counter is left out.
  if (s.peer_seconds > 0) state.counters["ratio"] = mean / s.peer_seconds;
}

void QorEmbedOneText(benchmark::State& state) {
  auto& s = setup();
  EmbeddingModel m = make_model(s.single.url());
  for (auto _ : state) {
    auto v = m.embed({"fn main() {}"});
    if (!v) {
      state.SkipWithError(v.error().c_str());
      return;
    }
  }
  // kIsRate divides the count by the elapsed time, so 500 round trips in 0.25 s show as 2000.
  state.counters["round_trips_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// Benchmarks run in the order registered, so the peer must stay ahead of QorEmbedBatch, which
// needs its mean. Manual time makes the library use the SetIterationTime values.
BENCHMARK(PeerCurlJsonLoads)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(QorEmbedBatch)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(QorEmbedOneText)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
