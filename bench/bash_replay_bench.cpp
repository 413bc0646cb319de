// Replay of a restarted bridge's tasks, in process, each beside its floor in the same run:
//   ReplayDisk5000   replay_tasks of a session whose 5,000 terminal, reported records are files
//                    (no database), beside listing the same directory, reading every record file
//                    and parsing it as JSON. A fresh registry each time, so the first replay's
//                    clean-up (one lstat per record) is included.
//   ReplayTable5000  the same records as rows of the task table, beside selecting the same rows
//                    through SQLite's C API (every column read) and parsing each row's metadata
//                    JSON, which replay reads its records from.
// Both replay as configure does, keeping the records of the project only.
//   Close1000        replay of 1,000 running records whose markers say 0: each is closed, its
//                    record written and its row upserted (project key included). Reported with a
//                    floor of one bare `git rev-list --max-parents=0 HEAD` per record, what the
//                    project key costs when nothing caches it.
// Counters: ours_ms, floor_ms, ratio.
#include <benchmark/benchmark.h>

#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench_peer.h"
#include "bash_background/registry.h"
#include "bash_background/replay.h"
#include "bash_background/task_table.h"
#include "db/state_db.h"
#include "storage/project_key.h"

namespace {

namespace fs = std::filesystem;
using qor::bench::Clock;
using qor::bench::ms_since;
using namespace qor;
using namespace qor::bash_background;

constexpr const char* kSession = "ses_bench";


fs::path scratch(const char* name) {
  std::string tmpl = (fs::temp_directory_path() / fmt::format("qor-{}-XXXXXX", name)).string();
  const fs::path dir = ::mkdtemp(tmpl.data());
  const std::string q = dir.native();
  if (std::system(("git -C " + q + " init -q && git -C " + q + " -c user.email=b@b -c user.name=b commit -q " +
                   "--allow-empty -m root").c_str()) != 0)
    throw std::runtime_error("git init");
  return dir;
}

PersistedTask terminal(const fs::path& root, int i) {
  PersistedTask t = PersistedTask::create(fmt::format("bash-{:08x}", i), kSession, "make -j4 test", root, root, 60'000,
                                          true, true);
  t.status = BgTaskStatus::Completed;
  t.exit_code = 0;
  t.started_at = 1'700'000'000'000ull + static_cast<std::uint64_t>(i);
  t.finished_at = t.started_at + 1000;
  t.duration_ms = 1000;
  t.completion_delivered = true;
  return t;
}

// What a restarted bridge's registry does with the session, timed; the registry goes afterwards.
double timed_replay(const fs::path& base, const db::StateDbHandle& handle, const fs::path& project) {
  auto registry = std::make_shared<BgTaskRegistry>();
  registry->set_harness(config::Harness::OpenCode);
  if (handle) registry->set_db(handle);
  const auto t0 = Clock::now();
  if (!replay_tasks(*registry, base, kSession, project)) throw std::runtime_error("replay");
  if (!registry->get("bash-00000000")) throw std::runtime_error("the project's records were not replayed");
  const double ms = ms_since(t0);
  registry->shutdown();
  return ms;
}

void ReplayDisk5000(benchmark::State& state) {
  const fs::path root = scratch("replay-disk");
  const fs::path base = root / "store";
  for (int i = 0; i < 5000; ++i) {
    const PersistedTask t = terminal(root, i);
    if (!write_task_json(task_file_paths(base, kSession, t.task_id).json, t)) throw std::runtime_error("write");
  }
  const fs::path dir = session_tasks_dir(base, kSession);
  double ours = 0, floor = 0;
  std::size_t n = 0, parsed = 0;
  for (auto _ : state) {
    ours += timed_replay(base, nullptr, root);
    const auto t0 = Clock::now();
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.path().extension() != ".json") continue;
      std::ifstream in(e.path(), std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      parsed += nlohmann::json::parse(text.str()).size();
    }
    floor += ms_since(t0);
    ++n;
  }
  benchmark::DoNotOptimize(parsed);
  state.counters["ours_ms"] = ours / static_cast<double>(n);
  state.counters["floor_ms"] = floor / static_cast<double>(n);
  state.counters["ratio"] = ours / floor;
  fs::remove_all(root);
}
BENCHMARK(ReplayDisk5000)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

void ReplayTable5000(benchmark::State& state) {
  const fs::path root = scratch("replay-table");
  const fs::path base = root / "store" / "opencode";
  auto handle = db::open_shared(root / "store");
  if (!handle) throw std::runtime_error("state db");
  {
    auto guard = handle->lock();
    (void)guard->conn().execute("BEGIN");
    for (int i = 0; i < 5000; ++i) {
      const PersistedTask t = terminal(root, i);
      if (!upsert_task_row(guard->conn(), "opencode", task_file_paths(base, kSession, t.task_id), t))
        throw std::runtime_error("upsert");
    }
    (void)guard->conn().execute("COMMIT");
  }
  sqlite3* raw = nullptr;
  if (sqlite3_open_v2((root / "store" / "qor.db").c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
    throw std::runtime_error("sqlite3_open_v2");
  const char* sql =
      "SELECT harness, session_id, task_id, project_key, command, cwd, status, exit_code, pid, pgid, started_at, "
      "completed_at, stdout_path, stderr_path, compressed, timeout_ms, completion_delivered, output_bytes, metadata "
      "FROM bash_tasks WHERE harness = ?1 AND session_id = ?2 ORDER BY started_at ASC, task_id ASC";
  double ours = 0, floor = 0;
  std::size_t n = 0, bytes = 0;
  for (auto _ : state) {
    ours += timed_replay(base, handle, root);
    const auto t0 = Clock::now();
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(raw, sql, -1, &st, nullptr);
    sqlite3_bind_text(st, 1, "opencode", -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 2, kSession, -1, SQLITE_STATIC);
    while (sqlite3_step(st) == SQLITE_ROW) {
      for (int c = 0; c < 18; ++c) {
        if (sqlite3_column_type(st, c) == SQLITE_TEXT) {
          bytes += static_cast<std::size_t>(sqlite3_column_bytes(st, c));
        } else {
          bytes += static_cast<std::size_t>(sqlite3_column_int64(st, c) & 1);
        }
      }
      const auto* metadata = reinterpret_cast<const char*>(sqlite3_column_text(st, 18));
      bytes += nlohmann::json::parse(metadata, metadata + sqlite3_column_bytes(st, 18)).size();
    }
    sqlite3_finalize(st);
    floor += ms_since(t0);
    ++n;
  }
  benchmark::DoNotOptimize(bytes);
  sqlite3_close(raw);
  state.counters["ours_ms"] = ours / static_cast<double>(n);
  state.counters["floor_ms"] = floor / static_cast<double>(n);
  state.counters["ratio"] = ours / floor;
  fs::remove_all(root);
}
BENCHMARK(ReplayTable5000)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

void Close1000(benchmark::State& state) {
  const fs::path root = scratch("replay-close");
  const fs::path base = root / "store" / "opencode";
  auto handle = db::open_shared(root / "store");
  if (!handle) throw std::runtime_error("state db");
  double ours = 0, floor = 0;
  std::size_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(base);
    (void)handle->lock()->conn().execute("DELETE FROM bash_tasks");
    for (int i = 0; i < 1000; ++i) {
      PersistedTask t = terminal(root, i);
      t.status = BgTaskStatus::Running;
      t.started_at = static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
              .count());
      t.exit_code.reset();
      t.finished_at.reset();
      t.duration_ms.reset();
      t.notify_on_completion = false;
      const TaskPaths paths = task_file_paths(base, kSession, t.task_id);
      if (!write_task_json(paths.json, t)) throw std::runtime_error("write");
      std::ofstream(paths.exit) << "0";
    }
    storage::forget_project_keys();
    state.ResumeTiming();
    ours += timed_replay(base, nullptr, root);

    const auto t0 = Clock::now();
    for (int i = 0; i < 1000; ++i) {
      if (std::system(("git -C " + root.native() + " rev-list --max-parents=0 HEAD >/dev/null").c_str()) != 0)
        throw std::runtime_error("git");
    }
    floor += ms_since(t0);
    ++n;
  }
  state.counters["ours_ms"] = ours / static_cast<double>(n);
  state.counters["floor_ms"] = floor / static_cast<double>(n);
  state.counters["ratio"] = ours / floor;
  fs::remove_all(root);
}
BENCHMARK(Close1000)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
