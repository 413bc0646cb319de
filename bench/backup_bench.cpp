// The backup store, in process, beside the tools a user would otherwise reach for:
//   Snapshot1MiB/first     a snapshot of a 1 MiB file that has no backups yet (new directory, one
//                          slot, meta.json, session.json, one row), with qor.db attached
//   Snapshot1MiB/steady    the same file's 21st and later snapshots: the oldest is evicted and the
//                          list renumbered (19 slots linked, one written), 20 rows replaced
//   Each iteration also runs the peer on the same file: `cp` (a child process) into a scratch
//   name plus one fsync of the copy. Counters: ours_ms, peer_ms and ratio (ours / peer).
//   ReloadNamespace1000x20 a restarted store opening a namespace of 1,000 files x 20 entries
//                          (every session.json and meta.json read; no slot is read)
//   UndoOperation20        undo of an operation that changed 20 files of 8 KiB (each with 5 older
//                          backups, so every undone list is rewritten on disk and in qor.db);
//                          peer: `cp -a` of the 20 original files over the project
//   Checkpoint1000/0       a checkpoint of 1,000 files of 4 KiB (taken under the lock file);
//                          peer: `cp -a` of the project into a scratch directory
//   Checkpoint1000/1       its restore over changed files; peer: `cp -a` of that copy back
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
#include <vector>

#include "backup/store.h"
#include "checkpoint/store.h"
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

void cp_a(const fs::path& from, const fs::path& to) {
  auto out = qor::process::run("cp", {"-a", from.string(), to.string()});
  if (!out || !out->success()) throw std::runtime_error("cp -a failed");
}

void report(benchmark::State& state, double ours, double peer, std::size_t n) {
  state.counters["ours_ms"] = ours / static_cast<double>(n);
  state.counters["peer_ms"] = peer / static_cast<double>(n);
  state.counters["ratio"] = ours / peer;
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
  report(state, ours, peer, n);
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

void UndoOperation20(benchmark::State& state) {
  const fs::path dir = bench_dir() / "undo";
  fs::remove_all(dir);
  fs::create_directories(dir / "proj");
  fs::create_directories(dir / "original");
  qor::backup::BackupStore store;
  store.set_harness("opencode");
  store.set_project_key("bench");
  store.set_storage_dir(dir / "store", "opencode", 24);
  auto conn = qor::db::open_state_db(dir / "store" / "qor.db");
  if (!conn) throw std::runtime_error(conn.error().message());
  store.set_db(std::make_shared<qor::db::StateDb>(std::move(*conn)));

  std::vector<fs::path> files;
  for (int i = 0; i < 20; ++i) {
    files.push_back(dir / "proj" / ("file" + std::to_string(i) + ".ts"));
    write_bytes(dir / "original" / files.back().filename(), 8192, 'o');
    for (int e = 0; e < 5; ++e) {
      write_bytes(files.back(), 8192, static_cast<char>('a' + e));
      (void)store.snapshot("s", files.back(), "older edit", std::nullopt);
    }
    fs::copy_file(dir / "original" / files.back().filename(), files.back(), fs::copy_options::overwrite_existing);
  }

  double ours = 0, peer = 0;
  std::size_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string op = "op-" + std::to_string(n);
    for (const auto& f : files) {
      (void)store.snapshot("s", f, "edit", op);
      write_bytes(f, 8192, 'x');
    }
    state.ResumeTiming();
    auto t0 = Clock::now();
    auto undone = store.restore_last_operation("s");
    ours += ms_since(t0);
    if (!undone || undone->restored.size() != files.size()) state.SkipWithError("undo failed");
    t0 = Clock::now();
    cp_a(dir / "original" / ".", dir / "proj");
    peer += ms_since(t0);
    ++n;
  }
  report(state, ours, peer, n);
}
BENCHMARK(UndoOperation20)->Iterations(50)->Unit(benchmark::kMillisecond);

void Checkpoint1000(benchmark::State& state) {
  const bool restore = state.range(0) == 1;
  const fs::path dir = bench_dir() / "checkpoint";
  fs::remove_all(dir);
  std::vector<fs::path> files;
  for (int d = 0; d < 20; ++d) {
    const fs::path sub = dir / "proj" / ("dir" + std::to_string(d));
    fs::create_directories(sub);
    for (int i = 0; i < 50; ++i) {
      files.push_back(sub / ("file" + std::to_string(i) + ".ts"));
      write_bytes(files.back(), 4096, 'c');
    }
  }
  qor::backup::BackupStore backups;
  qor::checkpoint::CheckpointStore store;
  store.set_lock_path(dir / "locks" / "checkpoint.lock");
  if (restore && !store.create("s", "cp", files, backups)) throw std::runtime_error("checkpoint failed");
  if (restore) cp_a(dir / "proj", dir / "copy");

  double ours = 0, peer = 0;
  std::size_t n = 0;
  for (auto _ : state) {
    if (restore) {
      state.PauseTiming();
      for (const auto& f : files) write_bytes(f, 100, 'z');
      state.ResumeTiming();
      auto t0 = Clock::now();
      if (!store.restore("s", "cp", files)) state.SkipWithError("restore failed");
      ours += ms_since(t0);
      t0 = Clock::now();
      cp_a(dir / "copy" / ".", dir / "proj");
      peer += ms_since(t0);
    } else {
      auto t0 = Clock::now();
      if (!store.create("s", "cp", files, backups)) state.SkipWithError("checkpoint failed");
      ours += ms_since(t0);
      state.PauseTiming();
      fs::remove_all(dir / "copy");
      state.ResumeTiming();
      t0 = Clock::now();
      cp_a(dir / "proj", dir / "copy");
      peer += ms_since(t0);
    }
    ++n;
  }
  report(state, ours, peer, n);
}
BENCHMARK(Checkpoint1000)->Arg(0)->Arg(1)->ArgName("restore")->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
