// The semantic index build with the local model, as a harness sees it, over part of the Linux
// sources (scripts/linux_corpus unpacks them; QOR_BENCH_CORPUS names another tree): the .c and .h
// files in path order until QOR_BENCH_SEMANTIC_LINES lines (default 1,000,000) are copied.
//   PeerRuntime     the bare runtime (bench_embed.h) over the token batches of the same chunk texts
//                   qor embeds, same thread count: the floor of any build
//   ColdBuild       configure of a real bridge with an empty storage dir until its semantic index
//                   is ready; reports chunks/s and its time over the peer's ("ratio")
//   RestartReady    a new bridge on the same storage (semantic.bin unchanged) until ready
//   SaveRefresh     a function appended to one file until status shows its entry
// For the 2-core figures run the whole benchmark under `taskset -c 0,1`: both sides follow the
// affinity. At this model's speed a million lines takes tens of minutes per side.
// Inputs live under $QOR_BENCH_DIR (default /tmp/qsbb); the corpus copy and model are kept.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "local_embed/embedder.h"
#include "semantic_index/build.h"
#include "semantic_index/index.h"
#include "support/log.h"
#include "bench_bridge.h"
#include "bench_embed.h"
#include "bench_inputs.h"

namespace {

namespace fs = std::filesystem;
namespace si = qor::semantic_index;
using Clock = std::chrono::steady_clock;

struct Setup {
  fs::path base, project, model, store;
  std::size_t lines = 0, files = 0, chunks = 0;
  double peer_seconds = 0;
  double cold_seconds = 0;
  bool ready = false;
  std::string skip;
};

std::size_t count_lines(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::size_t n = 0;
  std::string line;
  while (std::getline(in, line)) ++n;
  return n;
}

std::uint64_t target_lines() {
  const char* env = std::getenv("QOR_BENCH_SEMANTIC_LINES");
  return env ? std::strtoull(env, nullptr, 10) : 1000000;
}

Setup& setup() {
  static Setup s = [] {
    Setup s;
    auto corpus = qor::bench::linux_corpus(QOR_SOURCE_DIR);
    if (!corpus) {
      s.skip = "no Linux sources: run scripts/linux_corpus";
      return s;
    }
    const char* dir = std::getenv("QOR_BENCH_DIR");
    s.base = dir ? fs::path(dir) : fs::path("/tmp/qsbb");
    const std::uint64_t target = target_lines();
    s.project = s.base / fmt::format("proj-{}", target);
    s.store = s.base / "store";
    std::vector<fs::path> sources;
    for (const auto& e : fs::recursive_directory_iterator(*corpus, fs::directory_options::skip_permission_denied)) {
      const auto ext = e.path().extension();
      if (e.is_regular_file() && (ext == ".c" || ext == ".h")) sources.push_back(e.path());
    }
    std::sort(sources.begin(), sources.end());
    std::vector<fs::path> copied;
    const bool complete = fs::exists(s.project / ".complete");
    for (const auto& src : sources) {
      if (s.lines >= target) break;
      fs::path rel = fs::relative(src, *corpus);
      fs::path dst = s.project / rel;
      if (!complete) {
        fs::create_directories(dst.parent_path());
        fs::copy_file(src, dst, fs::copy_options::overwrite_existing);
      }
      s.lines += count_lines(dst);
      copied.push_back(dst);
    }
    if (!complete) std::ofstream(s.project / ".complete") << s.lines << "\n";
    s.files = copied.size();
    copied.resize(std::min<std::size_t>(copied.size(), 300));
    s.model = qor::bench::bench_embedding_model(s.base / "model", copied);
    ::setenv("QOR_LOG", "warn", 1);
    std::fprintf(stderr, "semantic build corpus: %zu files, %zu lines\n", s.files, s.lines);
    return s;
  }();
  return s;
}

// One request, its answer (lines without an id, such as notifications, are passed over).
nlohmann::json request(qor::bench::ChildBridge& b, const nlohmann::json& req) {
  b.send(req.dump() + "\n");
  for (;;) {
    auto line = nlohmann::json::parse(b.read_line(), nullptr, false);
    if (line.is_object() && line.value("id", nlohmann::json()) == req["id"]) return line;
  }
}

nlohmann::json semantic_status(qor::bench::ChildBridge& b) {
  return request(b, {{"id", "s"}, {"command", "status"}})["semantic_index"];
}

void configure(qor::bench::ChildBridge& b, const Setup& s) {
  auto r = request(b, {{"id", "c"},
                       {"command", "configure"},
                       {"harness", "pi"},
                       {"project_root", s.project.string()},
                       {"storage_dir", s.store.string()},
                       {"semantic_search", true}});
  if (!r.value("success", false)) {
    std::fprintf(stderr, "configure failed: %s\n", r.dump().c_str());
    std::exit(1);
  }
}

// Polls status until `done` holds; the block it held on.
template <class Pred>
nlohmann::json wait_status(qor::bench::ChildBridge& b, std::chrono::milliseconds every, Pred done) {
  for (;;) {
    auto block = semantic_status(b);
    if (block.value("status", "") == "failed") {
      std::fprintf(stderr, "semantic build failed: %s\n", block.dump().c_str());
      std::exit(1);
    }
    if (done(block)) return block;
    std::this_thread::sleep_for(every);
  }
}

bool is_ready(const nlohmann::json& block) {
  return block.value("status", "") == "ready" && block.value("refreshing_count", 1) == 0;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void PeerRuntime(benchmark::State& state) {
  auto& s = setup();
  if (!s.skip.empty()) {
    state.SkipWithError(s.skip.c_str());
    return;
  }
  auto files = si::collect_semantic_files(s.project, 1u << 30).files;
  std::vector<std::string> texts;
  for (auto& c : si::collect_chunks_parallel(s.project, files).chunks) texts.push_back(std::move(c.embed_text));
  s.chunks = texts.size();
  fs::path batches = s.base / "batches.json";
  qor::bench::write_token_batches(s.model, texts, batches);
  s.peer_seconds = qor::bench::peer_runtime_seconds(s.model, batches, qor::local_embed::intra_op_threads(), 1, 0);
  fs::remove(batches);
  for (auto _ : state) state.SetIterationTime(s.peer_seconds);
  state.counters["chunks"] = static_cast<double>(s.chunks);
  state.counters["chunks_per_s"] = static_cast<double>(s.chunks) / s.peer_seconds;
}

void ColdBuild(benchmark::State& state) {
  auto& s = setup();
  if (!s.skip.empty()) {
    state.SkipWithError(s.skip.c_str());
    return;
  }
  fs::remove_all(s.store);
  std::size_t entries = 0;
  for (auto _ : state) {
    qor::bench::ChildBridge b;
    auto start = Clock::now();
    configure(b, s);
    auto block = wait_status(b, std::chrono::milliseconds(250), is_ready);
    s.cold_seconds = seconds_since(start);
    entries = block.value("entries", std::size_t{0});
    state.SetIterationTime(s.cold_seconds);
  }
  s.ready = true;
  state.counters["entries"] = static_cast<double>(entries);
  state.counters["lines"] = static_cast<double>(s.lines);
  state.counters["chunks_per_s"] = static_cast<double>(entries) / s.cold_seconds;
  if (s.peer_seconds > 0) state.counters["ratio"] = s.cold_seconds / s.peer_seconds;
}

void RestartReady(benchmark::State& state) {
  auto& s = setup();
  if (!s.ready) {
    state.SkipWithError("no cold build");
    return;
  }
  for (auto _ : state) {
    qor::bench::ChildBridge b;
    auto start = Clock::now();
    configure(b, s);
    wait_status(b, std::chrono::milliseconds(20), is_ready);
    state.SetIterationTime(seconds_since(start));
  }
}

void SaveRefresh(benchmark::State& state) {
  auto& s = setup();
  if (!s.ready) {
    state.SkipWithError("no cold build");
    return;
  }
  // The first copied file in path order holds functions; a new one at its end is one new entry.
  fs::path target;
  for (const auto& e : fs::recursive_directory_iterator(s.project)) {
    if (e.is_regular_file() && e.path().extension() == ".c" && (target.empty() || e.path() < target)) target = e.path();
  }
  std::string original;
  {
    std::ifstream in(target, std::ios::binary);
    std::ostringstream o;
    o << in.rdbuf();
    original = o.str();
  }
  qor::bench::ChildBridge b;
  configure(b, s);
  auto before = wait_status(b, std::chrono::milliseconds(20), is_ready).value("entries", std::size_t{0});
  int round = 0;
  for (auto _ : state) {
    ++round;
    std::string text = original;
    for (int i = 1; i <= round; ++i) text += fmt::format("\nint qor_bench_added_{}(int a)\n{{\n\treturn a + {};\n}}\n", i, i);
    auto start = Clock::now();
    std::ofstream(target, std::ios::binary | std::ios::trunc) << text;
    const std::size_t want = before + static_cast<std::size_t>(round);
    wait_status(b, std::chrono::milliseconds(5),
                [&](const nlohmann::json& block) { return is_ready(block) && block.value("entries", std::size_t{0}) == want; });
    state.SetIterationTime(seconds_since(start));
  }
  std::ofstream(target, std::ios::binary | std::ios::trunc) << original;
}

BENCHMARK(PeerRuntime)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(ColdBuild)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(RestartReady)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(SaveRefresh)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
