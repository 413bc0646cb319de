// The backup store, in process, beside the tools a user would otherwise reach for:
//   Snapshot1MiB/first     a snapshot of a 1 MiB file that has no backups yet (new directory, one
//                          slot, meta.json, session.json, one row), with qor.db attached
//   Snapshot1MiB/steady    the same file's 21st and later snapshots: the oldest is evicted and the
//                          list renumbered (19 slots linked, one written), 20 rows replaced
//   Each iteration also runs the peer on the same file: `cp` (a child process) into a scratch
//   name plus one fsync of the copy. Counters: ours_ms, peer_ms and ratio (ours / peer).
//   ReloadNamespace1000x20 a restarted store opening a namespace of 1,000 files x 20 entries
//                          (every session.json and meta.json read; no slot is read)
// Inputs live under $QOR_BENCH_DIR (default /tmp/qor-backup-bench).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "backup/store.h"
#include "db/state_db.h"
#include "support/process.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

fs::path bench_dir() {
  const char* env = std::getenv("QOR_BENCH_DIR");
  return env ? fs::path(env) : fs::path("/tmp/qor-backup-bench");
}

void write_bytes(const fs::path& p, std::size_t n, char fill) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  std::string s(n, fill);
  out.write(s.data(), static_cast<std::streamsize>(s.size()));
}

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// `cp src dst` and one fsync of dst: what a careful script does to keep a copy.
void cp_and_fsync(const fs::path& src, const fs::path& dst) {
  auto out = qor::process::run("cp", {src.string(), dst.string()});
  if (!out || !out->success()) throw std::runtime_error("cp failed");
  const int fd = ::open(dst.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::fsync(fd) != 0) throw std::runtime_error("fsync failed");
  ::close(fd);
}

void Snapshot1MiB(benchmark::State& state) {
  const bool steady = state.range(0) == 1;
  const fs::path dir = bench_dir() / "snapshot";
  fs::remove_all(dir);
  fs::create_directories(dir / "proj");
  const fs::path file = dir / "proj" / "big.bin";
  write_bytes(file, 1 << 20, 'q');

  qor::backup::BackupStore store;
  store.set_harness("opencode");
  store.set_project_key("bench");
  store.set_storage_dir(dir / "store", "opencode", 24);
  auto conn = qor::db::open_state_db(dir / "store" / "qor.db");
  if (!conn) throw std::runtime_error(conn.error().message());
  store.set_db(std::make_shared<qor::db::StateDb>(std::move(*conn)));
  if (steady) {
    for (int i = 0; i < 20; ++i) (void)store.snapshot("s", file, "bench", std::nullopt);
  }

  double ours = 0, peer = 0;
  std::size_t n = 0;
  for (auto _ : state) {
    // A first snapshot needs a file the session has never backed up: a new session each time.
    const std::string session = steady ? "s" : "first-" + std::to_string(n);
    auto t0 = Clock::now();
    auto id = store.snapshot(session, file, "bench", std::nullopt);
    ours += ms_since(t0);
    if (!id) state.SkipWithError("snapshot failed");
    t0 = Clock::now();
    cp_and_fsync(file, dir / "copy.bin");
    peer += ms_since(t0);
    ++n;
  }
  state.counters["ours_ms"] = ours / static_cast<double>(n);
  state.counters["peer_ms"] = peer / static_cast<double>(n);
  state.counters["ratio"] = ours / peer;
}
BENCHMARK(Snapshot1MiB)->Arg(0)->Arg(1)->ArgName("steady")->Iterations(60)->Unit(benchmark::kMillisecond);

const fs::path& namespace_1000x20() {
  static const fs::path storage = [] {
    const fs::path dir = bench_dir() / "reload";
    const fs::path done = dir / "ready";
    if (fs::exists(done)) return dir / "store";
    fs::remove_all(dir);
    fs::create_directories(dir / "proj");
    qor::backup::BackupStore store;
    store.set_storage_dir(dir / "store", "opencode", 24);
    for (int f = 0; f < 1000; ++f) {
      const fs::path file = dir / "proj" / ("file" + std::to_string(f) + ".ts");
      for (int e = 0; e < 20; ++e) {
        write_bytes(file, 200 + static_cast<std::size_t>(e), 'a');
        (void)store.snapshot("session-" + std::to_string(f % 4), file, "bench", std::nullopt);
      }
    }
    std::ofstream(done) << "1";
    return dir / "store";
  }();
  return storage;
}

void ReloadNamespace1000x20(benchmark::State& state) {
  const fs::path storage = namespace_1000x20();
  std::size_t files = 0;
  for (auto _ : state) {
    qor::backup::BackupStore store;
    store.set_storage_dir(storage, "opencode", UINT32_MAX);  // a kept input is never swept as idle
    files = 0;
    for (int s = 0; s < 4; ++s) files += store.tracked_files("session-" + std::to_string(s)).size();
  }
  if (files != 1000) state.SkipWithError("not every file was indexed");
  state.counters["files"] = static_cast<double>(files);
}
BENCHMARK(ReloadNamespace1000x20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
