// The inspect dispatcher and the persisting of outcomes, each beside its floor in the same run:
//   JobRoundTrip/dispatcher   an empty metrics job sent on the manager's job channel until its
//                             outcome is received: channel, dispatcher thread, pool task, job body
//   JobRoundTrip/bare         a task submitted straight to the same kind of pool that sends an
//                             outcome back on a channel
//   JobBody                   the job body of that empty job alone, on the calling thread
//   JobRoundTrip/dispatcher_no_body  the dispatcher road with a runner that only builds the
//                             outcome: the hand-over alone, without the job body
//   Persist50k/ours           persist_category_result of a dead_code outcome with 50,000 new
//                             contributions into an empty cache (one transaction)
//   Persist50k/sqlite3        the same statements with the same values, as SQL text run by the
//                             sqlite3 command-line tool on an equally empty cache file
// The ratios (ours / floor) are printed after the table. QOR_BENCH_PERSIST_ROWS changes the row count.
#include <benchmark/benchmark.h>

#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_times.h"
#include "inspect/run/job_dispatcher.h"
#include "inspect/cache/cache.h"
#include "inspect/cache/persist.h"
#include "inspect/cache/statements.h"
#include "inspect/cache/stored_values.h"
#include "inspect/worker_pool.h"
#include "support/process.h"

namespace {

namespace fs = std::filesystem;
namespace manager = qor::inspect::manager;
using manager::CategoryOutcome;
using manager::InspectCategory;
using manager::Tier2Job;

std::size_t pool_threads() { return qor::inspect::pool_size_for(std::thread::hardware_concurrency()); }

std::size_t persist_rows() {
  const char* env = std::getenv("QOR_BENCH_PERSIST_ROWS");
  return env ? std::strtoull(env, nullptr, 10) : 50000;
}

void JobRoundTrip(benchmark::State& state, bool job_body) {
  auto pool = std::make_shared<qor::inspect::WorkerPool>(pool_threads());
  manager::InspectManager m;
  auto runner = job_body ? qor::inspect::job_dispatcher::category_job_runner(*pool)
                         : std::make_shared<const std::function<CategoryOutcome(Tier2Job)>>(
                               [](Tier2Job job) { return manager::completed_category_outcome(job, {}, {}); });
  qor::inspect::job_dispatcher::start_dispatcher(m, pool, std::move(runner));
  Tier2Job job;
  job.project_root = "/bench/project";
  job.inspect_dir = "/bench/inspect";
  job.category = InspectCategory::Metrics;
  job.key = {"project", InspectCategory::Metrics};
  for (auto _ : state) {
    m.job_sender.send(job);
    auto outcome = m.results.recv();
    if (!outcome || !outcome->result) state.SkipWithError("job failed");
    benchmark::DoNotOptimize(outcome);
  }
}

// The job body of the same empty job on the calling thread, for the body's share of a round trip.
void JobBody(benchmark::State& state) {
  qor::inspect::WorkerPool pool(pool_threads());
  Tier2Job job;
  job.project_root = "/bench/project";
  job.inspect_dir = "/bench/inspect";
  job.category = InspectCategory::Metrics;
  job.key = {"project", InspectCategory::Metrics};
  for (auto _ : state) {
    CategoryOutcome outcome = qor::inspect::job_dispatcher::run_category_job(job, pool);
    benchmark::DoNotOptimize(outcome);
  }
}

void JobRoundTripBare(benchmark::State& state) {
  qor::inspect::WorkerPool pool(pool_threads());
  auto [tx, rx] = qor::make_channel<CategoryOutcome>();
  for (auto _ : state) {
    pool.submit([tx = tx] { tx.send(CategoryOutcome{}); });
    auto outcome = rx.recv();
    benchmark::DoNotOptimize(outcome);
  }
}

// The project, the outcome and the SQL script, made once.
struct PersistInput {
  fs::path dir;
  fs::path root;
  CategoryOutcome outcome;
  fs::path script;

  PersistInput() {
    dir = fs::temp_directory_path() / fmt::format("qor-persist-bench-{}", ::getpid());
    root = dir / "project";
    fs::create_directories(root);
    const std::size_t n = persist_rows();
    manager::CategoryRunOutput run;
    run.files.reserve(n);
    run.contributions.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      const std::string rel = fmt::format("src/module{:03}/file{:06}.ts", i % 500, i);
      manager::FileContribution c;
      c.path = root / rel;
      c.stamp.mtime = {1'700'000'000 + static_cast<std::int64_t>(i), 123456789};
      c.stamp.size = 1000 + i;
      for (std::size_t b = 0; b < c.stamp.content_hash.size(); ++b) c.stamp.content_hash[b] = static_cast<std::uint8_t>(i * 31 + b);
      c.contribution = {{"file", rel},
                        {"exports", {{{"symbol", fmt::format("fn{}", i)}, {"kind", "function"}, {"line", 3}}}},
                        {"internal_calls", nlohmann::json::array()},
                        {"liveness_roots", nlohmann::json::array()}};
      c.category = InspectCategory::DeadCode;
      run.files.push_back(c.path);
      run.contributions.push_back(std::move(c));
    }
    run.report = {{"count", 0}, {"items", nlohmann::json::array()}};
    Tier2Job job;
    job.project_root = root;
    job.category = InspectCategory::DeadCode;
    job.key = {std::nullopt, InspectCategory::DeadCode};
    outcome = manager::completed_category_outcome(job, std::move(run), {});
    write_script();
  }
  ~PersistInput() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // Literal values in place of the bound parameters; the contribution-set hash is a fixed text
  // (the tool cannot compute it) and the blobs are cast from their JSON text.
  void write_script() {
    script = dir / "persist.sql";
    std::ofstream out(script);
    const std::string key = "0123456789abcdef";
    auto params = [&](std::string sql, const std::vector<std::string>& values) {
      for (std::size_t i = values.size(); i > 0; --i) {
        const std::string mark = fmt::format("?{}", i);
        for (auto at = sql.find(mark); at != std::string::npos; at = sql.find(mark, at + values[i - 1].size())) {
          sql.replace(at, mark.size(), values[i - 1]);
        }
      }
      return sql;
    };
    auto quoted = [](std::string_view s) {
      std::string q = "'";
      for (char c : s) q += c == '\'' ? std::string("''") : std::string(1, c);
      return q + "'";
    };
    const std::string cat = quoted("dead_code"), project = quoted(key), now = "1700000000";
    out << "BEGIN DEFERRED;\n";
    out << params(std::string(manager::sql::kSelectStoredPaths), {cat, project}) << ";\n";
    const auto& run = *outcome.result;
    for (const manager::FileContribution& c : run.contributions) {
      const std::string rel = manager::relative_file_key(root, c.path);
      std::string hex;
      for (std::uint8_t b : c.stamp.content_hash) hex += fmt::format("{:02x}", b);
      out << params(std::string(manager::sql::kUpsertContribution),
                    {cat, project, quoted(rel), std::to_string(manager::encode_mtime_ns(c.stamp.mtime)),
                     std::to_string(c.stamp.size), quoted(hex),
                     "CAST(" + quoted(manager::compact_json(c.contribution)) + " AS BLOB)", now})
          << ";\n";
    }
    out << params(std::string(manager::sql::kSelectHashRows), {cat, project}) << ";\n";
    out << params(std::string(manager::sql::kUpsertAggregate),
                  {cat, project, quoted(std::string(64, 'a')),
                   "CAST(" + quoted(manager::compact_json(run.report)) + " AS BLOB)", now})
        << ";\n";
    out << params(std::string(manager::sql::kUpsertMeta), {cat, project, now}) << ";\n";
    out << "COMMIT;\n";
  }

  // An empty cache under a fresh inspect directory, opened through the manager as the bridge does.
  fs::path fresh_inspect_dir(manager::InspectManager& m, int run) {
    const fs::path inspect = dir / fmt::format("inspect-{}", run);
    auto cache = manager::open_cache(m, inspect, root);
    if (!cache) throw std::runtime_error(cache.error());
    return inspect;
  }
};

PersistInput& persist_input() {
  static PersistInput input;
  return input;
}

void Persist50kOurs(benchmark::State& state) {
  PersistInput& in = persist_input();
  int run = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto m = std::make_unique<manager::InspectManager>();
    CategoryOutcome outcome = in.outcome;
    outcome.inspect_dir = in.fresh_inspect_dir(*m, run++);
    state.ResumeTiming();
    manager::persist_category_result(*m, std::move(outcome));
    state.PauseTiming();
    m.reset();
    state.ResumeTiming();
  }
  state.counters["rows"] = static_cast<double>(persist_rows());
}

void Persist50kSqlite3(benchmark::State& state) {
  PersistInput& in = persist_input();
  int run = 1'000'000;
  qor::process::Options o;
  o.timeout = std::chrono::minutes(10);
  for (auto _ : state) {
    state.PauseTiming();
    fs::path db;
    {
      manager::InspectManager m;
      const fs::path inspect = in.fresh_inspect_dir(m, run++);
      db = m.caches.begin()->first;
    }
    state.ResumeTiming();
    auto out = qor::process::run("sqlite3", {db.string(), ".read " + in.script.string()}, o);
    if (!out || !out->success()) {
      state.SkipWithError("sqlite3 failed");
      break;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::RegisterBenchmark("JobRoundTrip/dispatcher", [](benchmark::State& s) { JobRoundTrip(s, true); })->Unit(benchmark::kMicrosecond)->UseRealTime();
  benchmark::RegisterBenchmark("JobRoundTrip/dispatcher_no_body", [](benchmark::State& s) { JobRoundTrip(s, false); })
      ->Unit(benchmark::kMicrosecond)->UseRealTime();
  benchmark::RegisterBenchmark("JobBody", JobBody)->Unit(benchmark::kMicrosecond)->UseRealTime();
  benchmark::RegisterBenchmark("JobRoundTrip/bare", JobRoundTripBare)->Unit(benchmark::kMicrosecond)->UseRealTime();
  benchmark::RegisterBenchmark("Persist50k/ours", Persist50kOurs)->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::RegisterBenchmark("Persist50k/sqlite3", Persist50kSqlite3)->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::Initialize(&argc, argv);
  qor::bench::TimesReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto& t = reporter.times;
  const std::pair<const char*, const char*> pairs[] = {{"JobRoundTrip/dispatcher", "JobRoundTrip/bare"},
                                                        {"JobRoundTrip/dispatcher_no_body", "JobRoundTrip/bare"},
                                                        {"Persist50k/ours", "Persist50k/sqlite3"}};
  for (const auto& [ours, floor] : pairs) {
    if (t.count(ours) && t.count(floor) && t[floor] > 0) {
      std::cout << ours << " / " << floor << " = " << t[ours] / t[floor] << "\n";
    }
  }
  std::cout.flush();
  return 0;
}
