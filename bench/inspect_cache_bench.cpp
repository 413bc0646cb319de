// The inspection cache, in process, beside the command-line tools that do the same work:
//   SetHash100k        contribution_set_hash over 100,000 stored rows. Peer: `b3sum` over exactly the
//                      bytes the hash is defined on, written to a file beforehand.
//   Apply100k          apply_contribution_changes of 100,000 new rows into an empty cache (one
//                      transaction, then the hash of the result). Peer: the `sqlite3` tool running the
//                      same upsert statement, with the same values written out, for every row in one
//                      transaction on an empty file of the same schema.
//   CachedAggregate    cached_aggregate of a 2 MB report over 1,000 stored rows: answered from memory
//                      (ours_ms) beside decoded from its blob by a newly opened handle (peer_ms).
// Each reports ours_ms, peer_ms and ratio (ours / peer) per iteration.
// Inputs live under $QOR_BENCH_DIR (default /tmp/qor-inspect-cache-bench), rebuilt on every run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_peer.h"
#include "callgraph_store/keys.h"
#include "inspect/cache/cache.h"
#include "inspect/cache/statements.h"
#include "inspect/cache/stored_values.h"

namespace {

namespace fs = std::filesystem;
namespace im = qor::inspect::manager;
using qor::bench::Clock;
using qor::bench::ms_since;
using qor::bench::run_peer;
using Timing = qor::bench::PeerTiming;

fs::path bench_dir() {
  const char* env = std::getenv("QOR_BENCH_DIR");
  return env ? fs::path(env) : fs::path("/tmp/qor-inspect-cache-bench");
}

// The project root the rows are keyed under: a directory without manifests.
const fs::path& project_root() {
  static const fs::path root = [] {
    fs::path dir = bench_dir() / "project";
    fs::create_directories(dir);
    return dir;
  }();
  return root;
}

// `count` generated files' contributions, as a scan would hand them over.
std::vector<im::FileContribution> generated_rows(std::size_t count) {
  std::vector<im::FileContribution> rows;
  rows.reserve(count);
  const fs::path& root = project_root();
  for (std::size_t i = 0; i < count; ++i) {
    im::FileContribution c;
    c.path = root / fmt::format("src/module{}/file{}.ts", i / 100, i);
    c.stamp.mtime = {1'700'000'000 + static_cast<std::int64_t>(i), 123};
    c.stamp.size = 1000 + i;
    for (std::size_t b = 0; b < c.stamp.content_hash.size(); ++b) {
      c.stamp.content_hash[b] = static_cast<std::uint8_t>((i * 31 + b * 7) & 0xff);
    }
    c.contribution = {{"exports", {{{"kind", "function"}, {"line", 3}, {"symbol", fmt::format("f{}", i)}}}},
                      {"file", fmt::format("src/module{}/file{}.ts", i / 100, i)}};
    c.category = im::InspectCategory::DeadCode;
    rows.push_back(std::move(c));
  }
  return rows;
}

std::shared_ptr<im::Tier2Cache> fresh_cache(im::InspectManager& manager, const std::string& name) {
  const fs::path dir = bench_dir() / name;
  fs::remove_all(dir);
  auto cache = im::open_cache(manager, dir, project_root());
  return cache ? *cache : nullptr;
}

void SetHash100k(benchmark::State& state) {
  im::InspectManager manager;
  auto cache = fresh_cache(manager, "hash");
  if (!cache) return state.SkipWithError("open_cache failed");
  im::ContributionChanges changes;
  changes.upserts = generated_rows(100'000);
  auto stored = cache->apply_contribution_changes(im::InspectCategory::DeadCode, changes, project_root());
  if (!stored) return state.SkipWithError(stored.error().message().c_str());
  // The hashed bytes, in stored order (byte order of the relative paths).
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& c : changes.upserts) {
    pairs.emplace_back(im::relative_file_key(project_root(), c.path), qor::callgraph_store::to_hex(c.stamp.content_hash));
  }
  std::sort(pairs.begin(), pairs.end());
  std::string bytes("tier2-contributions\0\x0b\0\0\0\0", 25);
  for (const auto& [path, hash] : pairs) bytes += path + '\0' + hash + '\0';
  bytes += std::string("entry-point-manifests\0", 22);
  const fs::path file = bench_dir() / "hashed.bin";
  std::ofstream(file, std::ios::binary) << bytes;

  Timing timing;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto hash = cache->contribution_set_hash(im::InspectCategory::DeadCode);
    timing.ours += ms_since(t0);
    if (!hash || *hash != *stored) return state.SkipWithError("hash differs");
    if (!run_peer(timing, "b3sum", {"--no-names", file.string()})) return state.SkipWithError("b3sum failed");
    ++timing.n;
  }
  state.counters["hashed_MB"] = static_cast<double>(bytes.size()) / 1e6;
  timing.report(state);
}
BENCHMARK(SetHash100k)->Iterations(20)->Unit(benchmark::kMillisecond);

std::string hex_literal(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out = "X'";
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out + "'";
}

void Apply100k(benchmark::State& state) {
  im::ContributionChanges changes;
  changes.upserts = generated_rows(100'000);
  const std::string key = "00bench00bench00";
  // The peer's script: the same statement text with each row's values written in.
  const fs::path script = bench_dir() / "apply.sql";
  {
    std::ofstream out(script, std::ios::binary);
    out << "BEGIN DEFERRED;\n";
    const std::string head(im::sql::kUpsertContribution.substr(0, im::sql::kUpsertContribution.find("VALUES")));
    const std::string tail(im::sql::kUpsertContribution.substr(im::sql::kUpsertContribution.find(" ON CONFLICT")));
    for (const auto& c : changes.upserts) {
      out << head
          << fmt::format("VALUES ('dead_code', '{}', '{}', {}, {}, '{}', {}, 1700000000)", key,
                         im::relative_file_key(project_root(), c.path), im::encode_mtime_ns(c.stamp.mtime),
                         im::encode_size(c.stamp.size), qor::callgraph_store::to_hex(c.stamp.content_hash),
                         hex_literal(im::compact_json(c.contribution)))
          << tail << ";\n";
    }
    out << "COMMIT;\n";
  }
  const fs::path peer_db = bench_dir() / "peer" / "peer.sqlite";
  Timing timing;
  for (auto _ : state) {
    state.PauseTiming();
    im::InspectManager manager;
    auto cache = fresh_cache(manager, "apply");
    fs::remove_all(peer_db.parent_path());
    fs::create_directories(peer_db.parent_path());
    auto schema = qor::process::run("sqlite3", {peer_db.string(), "PRAGMA journal_mode = WAL;" +
                                                                     std::string(im::sql::kSchema)});
    state.ResumeTiming();
    if (!cache || !schema || !schema->success()) return state.SkipWithError("set-up failed");
    const auto t0 = Clock::now();
    auto hash = cache->apply_contribution_changes(im::InspectCategory::DeadCode, changes, project_root());
    timing.ours += ms_since(t0);
    if (!hash) return state.SkipWithError(hash.error().message().c_str());
    // Through the shell, so the script reaches the tool on its standard input.
    if (!run_peer(timing, "sh", {"-c", fmt::format("sqlite3 '{}' < '{}'", peer_db.string(), script.string())})) {
      return state.SkipWithError("sqlite3 failed");
    }
    ++timing.n;
  }
  timing.report(state);
}
BENCHMARK(Apply100k)->Iterations(5)->Unit(benchmark::kMillisecond);

void CachedAggregate(benchmark::State& state) {
  const im::AggregateKey key{std::nullopt, im::InspectCategory::DeadCode};
  im::ContributionChanges changes;
  changes.upserts = generated_rows(1'000);
  nlohmann::json report = {{"count", 20'000}, {"items", nlohmann::json::array()}};
  for (int i = 0; i < 20'000; ++i) {
    report["items"].push_back({{"file", fmt::format("src/module{}/file{}.ts", i / 100, i)},
                               {"kind", "function"},
                               {"line", i % 400},
                               {"symbol", fmt::format("unused_function_{}", i)}});
  }
  {
    im::InspectManager manager;
    auto cache = fresh_cache(manager, "aggregate");
    if (!cache) return state.SkipWithError("open_cache failed");
    auto hash = cache->apply_contribution_changes(key.category, changes, project_root());
    if (!hash || !cache->store_aggregate(key, *hash, report)) return state.SkipWithError("store failed");
  }
  const fs::path dir = bench_dir() / "aggregate";
  Timing timing;
  for (auto _ : state) {
    state.PauseTiming();
    im::InspectManager manager;
    auto cache = im::open_cache(manager, dir, project_root());
    state.ResumeTiming();
    if (!cache) return state.SkipWithError("open_cache failed");
    const auto b0 = Clock::now();
    auto from_blob = (*cache)->cached_aggregate(key);
    timing.peer += ms_since(b0);
    const auto m0 = Clock::now();
    auto from_memory = (*cache)->cached_aggregate(key);
    timing.ours += ms_since(m0);
    if (!from_blob || !*from_blob || !from_memory || !*from_memory) return state.SkipWithError("no report");
    ++timing.n;
  }
  timing.report(state);
}
BENCHMARK(CachedAggregate)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
