// Storage primitives, in process:
//   FsLockAcquireRelease   take and drop an uncontended lock file (two fsyncs, a link, a heartbeat
//                          thread started and joined, a read and an unlink)
//   StateWrite/db          db_set_host_state of a key that lives only in qor.db (one upsert)
//   StateWrite/db+file     db_set_state of a key with a fallback file (upsert + atomic file write)
//   StateWrite/file        db_set_state of the same key without a database (atomic file write)
//   StateRead/db           db_get_state answered from qor.db
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "bridge/dispatch.h"
#include "context/context.h"
#include "db/state_db.h"
#include "support/fs_lock.h"

namespace {

using qor::bridge::dispatch;

class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qor-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    path = tmpl;
  }
  ~ScratchDir() { std::filesystem::remove_all(path); }
  std::filesystem::path path;
};

void FsLockAcquireRelease(benchmark::State& state) {
  ScratchDir dir;
  const auto path = dir.path / "bench.lock";
  for (auto _ : state) {
    auto lock = qor::fs_lock::FsLock::acquire(path, std::chrono::seconds(5));
    if (!lock) state.SkipWithError(lock.error().message().c_str());
  }
}
BENCHMARK(FsLockAcquireRelease)->Unit(benchmark::kMicrosecond);

enum Mode { kDbOnly = 0, kDbAndFile = 1, kFileOnly = 2 };

void configure(qor::context::AppContext& ctx, const ScratchDir& dir, bool with_db) {
  ctx.project.harness = qor::config::Harness::OpenCode;
  ctx.config.storage_dir = dir.path;
  if (!with_db) return;
  auto conn = qor::db::open_state_db(dir.path / "qor.db");
  if (!conn) throw std::runtime_error(conn.error().message());
  ctx.set_state_db(std::make_shared<qor::db::StateDb>(std::move(*conn)));
}

void StateWrite(benchmark::State& state) {
  const auto mode = static_cast<Mode>(state.range(0));
  ScratchDir dir;
  qor::context::AppContext ctx;
  configure(ctx, dir, mode != kFileOnly);
  qor::protocol::RawRequest req;
  req.id = "b";
  req.command = mode == kDbOnly ? "db_set_host_state" : "db_set_state";
  const std::string key = mode == kDbOnly ? "bench_key" : "warned_tools";
  std::size_t i = 0;
  for (auto _ : state) {
    req.params = {{"key", key}, {"value", "[\"tool-" + std::to_string(i++) + "\"]"}};
    benchmark::DoNotOptimize(dispatch(req, ctx));
  }
  state.SetLabel(mode == kDbOnly ? "db" : mode == kDbAndFile ? "db+file" : "file");
}
BENCHMARK(StateWrite)->Arg(kDbOnly)->Arg(kDbAndFile)->Arg(kFileOnly)->Unit(benchmark::kMicrosecond);

void StateRead(benchmark::State& state) {
  ScratchDir dir;
  qor::context::AppContext ctx;
  configure(ctx, dir, true);
  qor::protocol::RawRequest req;
  req.id = "b";
  req.command = "db_set_state";
  req.params = {{"key", "bench_key"}, {"value", "v"}};
  dispatch(req, ctx);
  req.command = "db_get_state";
  req.params = {{"key", "bench_key"}};
  for (auto _ : state) benchmark::DoNotOptimize(dispatch(req, ctx));
}
BENCHMARK(StateRead)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
