// The call-graph store's file layer, in process, beside the command-line tools that do the same
// work:
//   ResolveAndOpen        resolve_current_store + open (live) of a ready generation holding a
//                         million generated node rows: what every bridge start pays before its
//                         first call-graph answer. Peer: `sqlite3 <file> "SELECT v FROM meta"`, the
//                         cheapest look a script could take at the same file.
//   MarkStale1000         mark_files_stale of 1,000 generated source files (4 KiB each) in one
//                         transaction. Peer: `b3sum` of the same files, hashing alone.
// Both report ours_ms, peer_ms and ratio (ours / peer) per iteration.
// Inputs live under $QOR_BENCH_DIR (default /tmp/qor-callgraph-store-bench); the million-row
// generation is built once and kept.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "callgraph_store/keys.h"
#include "callgraph_store/schema.h"
#include "callgraph_store/stale.h"
#include "callgraph_store/store.h"
#include "bench_peer.h"

namespace {

namespace fs = std::filesystem;
namespace cs = qor::callgraph_store;
using qor::bench::Clock;
using qor::bench::ms_since;
using qor::bench::run_peer;
using Timing = qor::bench::PeerTiming;

constexpr std::string_view kKey = "00bench00bench00";

fs::path bench_dir() {
  const char* env = std::getenv("QOR_BENCH_DIR");
  return env ? fs::path(env) : fs::path("/tmp/qor-callgraph-store-bench");
}

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

// A ready generation of 1,000 files x 1,000 nodes behind the pointer, built once.
fs::path million_node_store() {
  const fs::path dir = bench_dir() / "million" / "callgraph";
  const fs::path done = bench_dir() / "million" / "ready";
  if (fs::exists(done)) return dir;
  fs::remove_all(bench_dir() / "million");
  const std::string gen = cs::generation_name(kKey, 1, 1);
  {
    auto store = cs::open("/bench", kKey, dir / gen, std::nullopt, false);
    check(store.has_value(), "open");
    auto guard = (*store)->lock();
    auto& conn = guard.conn();
    auto tx = qor::db::Transaction::begin(conn);
    check(tx.has_value(), "begin");
    auto file = conn.prepare("INSERT INTO files VALUES(?1, ?2, 0, 4096, 'typescript', 0, 0, 's', 0)");
    auto node = conn.prepare(
        "INSERT INTO nodes VALUES(?1, ?2, ?3, ?4, 'function', ?5, 9, ?5, 20, 0, ?6, 1, 0, 0, 0, "
        "'treesitter+resolver')");
    check(file && node, "prepare");
    for (int f = 0; f < 1000; ++f) {
      const std::string path = fmt::format("src/module{}/file{}.ts", f / 50, f);
      const qor::db::Param fp[] = {std::string_view(path), std::string_view(cs::kZeroHashHex)};
      check(file->bind_all(fp) && file->step() && file->reset(), "file row");
      for (int n = 0; n < 1000; ++n) {
        const std::string id = fmt::format("pos:{:016x}{:08x}", f, n);
        const std::string name = fmt::format("fn{}", n);
        const std::string scoped = fmt::format("Class{}::fn{}", n / 20, n);
        const std::string sig = fmt::format("function fn{}(a: number, b: string): void", n);
        const qor::db::Param np[] = {std::string_view(id),     std::string_view(path), std::string_view(name),
                                     std::string_view(scoped), std::int64_t{n * 3},   std::string_view(sig)};
        check(node->bind_all(np) && node->step() && node->reset(), "node row");
      }
    }
    check(cs::write_ready_flag(conn).has_value(), "ready");
    check(tx->commit().has_value(), "commit");
  }
  check(cs::install_pointer(dir, kKey, gen).has_value(), "pointer");
  std::ofstream(done) << "1";
  return dir;
}

void ResolveAndOpen(benchmark::State& state) {
  const fs::path dir = million_node_store();
  Timing timing;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto current = cs::resolve_current_store(dir, kKey);
    if (!current) {
      state.SkipWithError("no current store");
      break;
    }
    auto store = cs::open("/bench", kKey, current->path, current->identity, true);
    timing.ours += ms_since(t0);
    if (!store) {
      state.SkipWithError(store.error().message().c_str());
      break;
    }
    store->reset();  // closing is the bridge's shutdown, not its start
    if (!run_peer(timing, "sqlite3", {current->path.string(), "SELECT v FROM meta"})) {
      state.SkipWithError("sqlite3 failed");
      break;
    }
    ++timing.n;
  }
  timing.report(state);
}
BENCHMARK(ResolveAndOpen)->Iterations(50)->Unit(benchmark::kMillisecond);

void MarkStale1000(benchmark::State& state) {
  const fs::path root = bench_dir() / "stale" / "project";
  fs::remove_all(bench_dir() / "stale");
  std::vector<fs::path> files;
  std::vector<std::string> args = {"--no-names"};
  for (int f = 0; f < 1000; ++f) {
    const fs::path p = root / fmt::format("src/module{}/file{}.ts", f / 50, f);
    fs::create_directories(p.parent_path());
    std::string body;
    for (int line = 0; body.size() < 4096; ++line) {
      body += fmt::format("export function f{}_{}(a: number): number {{ return a + {}; }}\n", f, line, line);
    }
    std::ofstream(p, std::ios::binary) << body;
    files.push_back(p);
    args.push_back(p.string());
  }
  auto store = cs::open(root, kKey, bench_dir() / "stale" / "callgraph" / "s.sqlite", std::nullopt, true);
  if (!store) {
    state.SkipWithError(store.error().message().c_str());
    return;
  }
  Timing timing;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto keys = cs::mark_files_stale(**store, files);
    timing.ours += ms_since(t0);
    if (!keys || keys->size() != files.size()) {
      state.SkipWithError("mark_files_stale failed");
      break;
    }
    if (!run_peer(timing, "b3sum", args)) {
      state.SkipWithError("b3sum failed");
      break;
    }
    ++timing.n;
  }
  timing.report(state);
}
BENCHMARK(MarkStale1000)->Iterations(30)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
