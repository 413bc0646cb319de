// Acknowledging completions through the real binary, beside its floor in the same run:
//   Ack200  one bash_ack_completions of 200 finished tasks (each record reread, rewritten by
//           temporary file, flush and rename, and its row upserted), beside the benchmark writing
//           200 records of the same size the same way plus 200 single-statement upserts into a
//           WAL database with synchronous NORMAL. Counters: ours_ms, peer_ms, ratio (ours / peer;
//           goal at most 1.5).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_bridge.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using qor::bench::ChildBridge;

constexpr int kTasks = 200;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// The next answer; the tasks whose completion frame came meanwhile are added to `framed`.
json answer(ChildBridge& child, std::set<std::string>* framed = nullptr) {
  for (;;) {
    json line = json::parse(child.read_line());
    if (line.contains("id")) return line;
    if (framed && line.value("type", "") == "bash_completed") framed->insert(line["task_id"].get<std::string>());
  }
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_record(const fs::path& target, const std::string& bytes) {
  const fs::path tmp = target.parent_path() / ("." + target.filename().string() + ".tmp");
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) || ::fsync(fd) != 0)
    throw std::runtime_error("record write");
  ::close(fd);
  fs::rename(tmp, target);
}

void Ack200(benchmark::State& state) {
  const fs::path dir = fs::temp_directory_path() / ("qor-delivery-bench-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "proj");
  fs::create_directories(dir / "peer");
  double ours = 0, peer = 0;
  for (auto _ : state) {
    ChildBridge child;
    child.send(json{{"id", "c"}, {"command", "configure"}, {"harness", "opencode"},
                    {"project_root", (dir / "proj").string()}, {"storage_dir", (dir / "store").string()},
                    {"experimental_bash_background", true}, {"max_background_bash_tasks", 1000}}
                   .dump() + "\n");
    answer(child);
    std::vector<std::string> ids;
    std::set<std::string> pending, framed;
    for (int i = 0; i < kTasks; ++i) {
      child.send(json{{"id", "b"}, {"command", "bash"}, {"params", {{"command", "true"}, {"background", true}}}}.dump() + "\n");
      ids.push_back(answer(child, &framed)["task_id"].get<std::string>());
    }
    // Every task's completion is queued once its frame has come.
    for (const auto& id : ids)
      if (!framed.count(id)) pending.insert(id);
    while (!pending.empty()) {
      json line = json::parse(child.read_line());
      if (line.value("type", "") == "bash_completed") pending.erase(line["task_id"].get<std::string>());
    }
    auto t0 = Clock::now();
    child.send(json{{"id", "a"}, {"command", "bash_ack_completions"}, {"params", {{"task_ids", ids}}}}.dump() + "\n");
    json acked = answer(child);
    ours = ms_since(t0);
    if (acked["acked_task_ids"].size() != ids.size()) throw std::runtime_error("ack: " + acked.dump());

    // The floor: the same records, written the same way, and one upsert each.
    std::string record;
    for (const auto& e : fs::recursive_directory_iterator(dir / "store"))
      if (e.path().extension() == ".json") record = slurp(e.path());
    fs::remove(dir / "peer" / "peer.db");
    sqlite3* db = nullptr;
    sqlite3_open((dir / "peer" / "peer.db").c_str(), &db);
    sqlite3_exec(db, "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;"
                     "CREATE TABLE t (task_id TEXT PRIMARY KEY, metadata TEXT, completion_delivered INTEGER)",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO t VALUES (?1, ?2, 1) ON CONFLICT(task_id) DO UPDATE SET "
                       "metadata = excluded.metadata, completion_delivered = excluded.completion_delivered",
                       -1, &st, nullptr);
    t0 = Clock::now();
    for (const auto& id : ids) {
      write_record(dir / "peer" / (id + ".json"), record);
      sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 2, record.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(st) != SQLITE_DONE) throw std::runtime_error("upsert");
      sqlite3_reset(st);
    }
    peer = ms_since(t0);
    sqlite3_finalize(st);
    sqlite3_close(db);
  }
  state.counters["ours_ms"] = ours;
  state.counters["peer_ms"] = peer;
  state.counters["ratio"] = ours / peer;
  std::error_code ec;
  fs::remove_all(dir, ec);
}
BENCHMARK(Ack200)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
