// Acknowledging completions through the real binary, beside its floor in the same run:
//   Ack200  one bash_ack_completions of 200 finished tasks (each record reread, rewritten by
//           temporary file, flush and rename, and its row upserted), beside the benchmark writing
//           200 records of the same size the same way plus 200 single-statement upserts into a
//           WAL database with synchronous NORMAL. A flush takes from under a millisecond to tens of
//           them on a disk others share, so the two take turns (ours, floor, floor, ours, ...)
//           over the same 200 tasks, each turn after a sync(), and the medians are compared (an
//           acknowledged task is marked again when listed again). Counters: ours_ms, peer_ms,
//           ratio (ours / peer; goal at most 1.5), and the CPU time of each turn (the whole qor
//           process; the benchmark's thread): ours_cpu_ms, peer_cpu_ms, cpu_ratio, which a busy
//           disk leaves alone.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <time.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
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
constexpr int kPairs = 6;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// CPU time of the calling thread, user and system, in milliseconds.
double thread_cpu_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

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
  double ours = 0, peer = 0, ours_cpu = 0, peer_cpu = 0;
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
    std::vector<double> our_cpu, floor_cpu;
    const json ack = {{"id", "a"}, {"command", "bash_ack_completions"}, {"params", {{"task_ids", ids}}}};
    auto run_ours = [&] {
      ::sync();
      const double cpu0 = qor::bench::process_cpu_ms(child.pid());
      const auto t0 = Clock::now();
      child.send(ack.dump() + "\n");
      json acked = answer(child);
      const double took = ms_since(t0);
      our_cpu.push_back(qor::bench::process_cpu_ms(child.pid()) - cpu0);
      if (acked["acked_task_ids"].size() != ids.size()) throw std::runtime_error("ack: " + acked.dump());
      return took;
    };
    auto run_floor = [&] {
      ::sync();
      const double cpu0 = thread_cpu_ms();
      const auto t0 = Clock::now();
      for (const auto& id : ids) {
        write_record(dir / "peer" / (id + ".json"), record);
        sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 2, record.c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(st) != SQLITE_DONE) throw std::runtime_error("upsert");
        sqlite3_reset(st);
      }
      floor_cpu.push_back(thread_cpu_ms() - cpu0);
      return ms_since(t0);
    };
    std::vector<double> our_turns, floor_turns;
    for (int pair = 0; pair < kPairs; ++pair) {
      if (pair % 2 == 0) {
        our_turns.push_back(run_ours());
        floor_turns.push_back(run_floor());
      } else {
        floor_turns.push_back(run_floor());
        our_turns.push_back(run_ours());
      }
    }
    ours = median(our_turns);
    peer = median(floor_turns);
    ours_cpu = median(our_cpu);
    peer_cpu = median(floor_cpu);
    sqlite3_finalize(st);
    sqlite3_close(db);
  }
  state.counters["ours_ms"] = ours;
  state.counters["peer_ms"] = peer;
  state.counters["ratio"] = ours / peer;
  state.counters["ours_cpu_ms"] = ours_cpu;
  state.counters["peer_cpu_ms"] = peer_cpu;
  state.counters["cpu_ratio"] = ours_cpu / peer_cpu;
  std::error_code ec;
  fs::remove_all(dir, ec);
}
BENCHMARK(Ack200)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
