// The inspection module's share of the idle tick, in process, on a configured context whose
// project's inspection cache file holds 100 MB of stored contributions:
//   IdleTick         the whole idle tick with the inspection steps, beside the same tick with them
//                    left out (its floor), when no background run finished. Alternated in blocks in
//                    one loop, each order in turn, so both see the same machine; reports with_us, floor_us and ratio.
//   FinishedRunStep  the inspection steps of a tick right after a background run finished: the
//                    counters re-read from the 100 MB cache (µs per tick); also with one
//                    dispatcher outcome persisted in that tick.
//   CounterRefresh   the three count reads alone on that cache (µs).
//   ScheduleCall     one schedule_categories call of the three Tier-2 categories with a stand-in
//                    run that ends at once (µs on the main thread; the run is not timed).
// Inputs live under $QOR_BENCH_DIR (default /tmp/qor-tier2-tick-bench); the cache file is built
// once and kept between runs.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench_context.h"
#include "inspect/cache/cache.h"
#include "inspect/cache/cache_reads.h"
#include "inspect/cache/persist.h"
#include "inspect/module.h"
#include "storage/layout.h"

namespace {

namespace fs = std::filesystem;
namespace im = qor::inspect::manager;
using Clock = std::chrono::steady_clock;
using im::InspectCategory;

constexpr std::uintmax_t kCacheBytes = 100'000'000;

fs::path bench_dir() {
  const char* env = std::getenv("QOR_BENCH_DIR");
  return env ? fs::path(env) : fs::path("/tmp/qor-tier2-tick-bench");
}

fs::path project_root() {
  static const fs::path root = [] {
    const fs::path dir = bench_dir() / "project";
    for (int i = 0; i < 20; ++i) {
      qor::bench::write_file(dir / fmt::format("src/m{}.ts", i),
                             fmt::format("export function f{}(): number {{\n  return {};\n}}\n", i, i));
    }
    return fs::canonical(dir);
  }();
  return root;
}

fs::path store_dir() { return bench_dir() / "store"; }
fs::path inspect_dir() { return qor::storage::harness_dir(store_dir(), qor::config::Harness::OpenCode) / "inspect"; }

// The project's cache file (the key is the only .sqlite name in the directory).
std::uintmax_t cache_bytes() {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(inspect_dir(), ec)) {
    if (e.path().extension() == ".sqlite") return e.file_size(ec);
  }
  return 0;
}

// Fills the project's cache with 100 MB of generated contributions and one report per category.
void build_cache() {
  if (cache_bytes() >= kCacheBytes) return;
  fs::remove_all(inspect_dir());
  im::InspectManager manager;
  auto cache = im::open_cache(manager, inspect_dir(), project_root());
  if (!cache) {
    std::fprintf(stderr, "%s\n", cache.error().c_str());
    std::exit(1);
  }
  const std::string filler(900, 'x');
  for (InspectCategory c : {InspectCategory::DeadCode, InspectCategory::UnusedExports, InspectCategory::Duplicates}) {
    im::ContributionChanges changes;
    for (std::size_t i = 0; i < 40'000; ++i) {
      im::FileContribution f;
      f.path = project_root() / fmt::format("gen/d{}/file{}.ts", i / 100, i);
      f.stamp.mtime = {1'700'000'000 + static_cast<std::int64_t>(i), 0};
      f.stamp.size = 1000 + i;
      for (std::size_t b = 0; b < f.stamp.content_hash.size(); ++b) f.stamp.content_hash[b] = static_cast<std::uint8_t>(i + b);
      f.contribution = {{"exports", {{{"kind", "function"}, {"symbol", fmt::format("f{}", i)}}}}, {"pad", filler}};
      f.category = c;
      changes.upserts.push_back(std::move(f));
    }
    auto hash = (*cache)->apply_contribution_changes(c, changes, project_root());
    if (!hash || !(*cache)->store_aggregate({std::nullopt, c}, *hash, {{"count", 12}, {"items", nlohmann::json::array()}})) {
      std::fprintf(stderr, "could not fill the cache\n");
      std::exit(1);
    }
  }
}

struct Fixture {
  Fixture() : configured(project_root(), store_dir(), /*keep_storage=*/true) {
    // Let configure's own builds finish and be collected, so the ticks below are idle ones.
    for (int i = 0; i < 40; ++i) {
      qor::module::Env env = configured.ctx.env();
      configured.ctx.modules.tick(env);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  qor::inspect::Module& inspect() { return configured.ctx.module<qor::inspect::Module>(); }
  qor::bench::ConfiguredContext configured;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// One idle tick over the context's modules, with or without the inspection module's steps. No file
// changes arrive in an idle tick, so none are handed out.
void tick(qor::context::AppContext& ctx, bool with_inspect) {
  qor::module::Env env = ctx.env();
  qor::module::TickReport report;
  const auto& modules = ctx.modules.modules();
  auto* inspect = &ctx.module<qor::inspect::Module>();
  for (const auto& m : modules) {
    if (with_inspect || m.get() != inspect) m->collect(env, report);
  }
  for (const auto& m : modules) {
    if (with_inspect || m.get() != inspect) m->settle(env, report);
  }
  benchmark::DoNotOptimize(report.status_changed);
}

void IdleTick(benchmark::State& state) {
  auto& ctx = fixture().configured.ctx;
  constexpr int kBlock = 200;
  double with_ns = 0, floor_ns = 0;
  std::int64_t ticks = 0;
  bool with_first = true;
  for (auto _ : state) {
    // Each order in turn, so neither side always runs on caches the other warmed.
    for (bool with : {with_first, !with_first}) {
      const auto start = Clock::now();
      for (int i = 0; i < kBlock; ++i) tick(ctx, with);
      const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
      (with ? with_ns : floor_ns) += ns;
    }
    ticks += kBlock;
    with_first = !with_first;
  }
  state.counters["with_us"] = with_ns / ticks / 1000;
  state.counters["floor_us"] = floor_ns / ticks / 1000;
  state.counters["ratio"] = floor_ns > 0 ? with_ns / floor_ns : 0;
}
BENCHMARK(IdleTick)->Iterations(2000)->Unit(benchmark::kMillisecond);

// The inspection steps of a tick that moved the finished counter (a background run ended), with
// or without one outcome of a dispatcher run persisted in the same tick. The outcome is a metrics
// report, kept in memory, so the 100 MB of stored rows stay as they are; persisted here just
// before the step, as the step's own drain would.
void FinishedRunStep(benchmark::State& state, bool with_outcome) {
  auto& ctx = fixture().configured.ctx;
  auto& inspect = fixture().inspect();
  const auto context = *qor::inspect::Module::project_context(ctx.env());
  for (auto _ : state) {
    if (with_outcome) {
      im::CategoryRunOutput out;
      out.report = {{"count", 3}, {"files", 20}};
      im::Tier2Job job = im::make_job(context, {"project", InspectCategory::Metrics}, inspect.manager->next_job_id());
      im::persist_category_result(*inspect.manager, im::completed_category_outcome(job, std::move(out), {}));
    }
    inspect.manager->finished += 1;
    qor::module::Env env = ctx.env();
    qor::module::TickReport report;
    inspect.collect(env, report);
    benchmark::DoNotOptimize(report.status_changed);
  }
  if (inspect.counters.dead_code != 12u) state.SkipWithError("the counters were not read from the cache");
  state.counters["cache_MB"] = static_cast<double>(cache_bytes()) / 1e6;
}
BENCHMARK_CAPTURE(FinishedRunStep, run_finished, false)->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(FinishedRunStep, outcome_persisted, true)->Iterations(2000)->Unit(benchmark::kMicrosecond);

void CounterRefresh(benchmark::State& state) {
  auto cache = im::open_cache(*fixture().inspect().manager, inspect_dir(), project_root());
  if (!cache) {
    state.SkipWithError(cache.error().c_str());
    return;
  }
  for (auto _ : state) {
    for (InspectCategory c : {InspectCategory::DeadCode, InspectCategory::UnusedExports, InspectCategory::Duplicates}) {
      benchmark::DoNotOptimize(im::latest_aggregate_count(**cache, c));
    }
  }
}
BENCHMARK(CounterRefresh)->Iterations(2000)->Unit(benchmark::kMicrosecond);

void ScheduleCall(benchmark::State& state) {
  auto& inspect = fixture().inspect();
  const auto saved = inspect.tier2_run;
  inspect.tier2_run = [](im::InspectManager&, im::Tier2Job job, qor::worker_pool::WorkerPool&) {
    return im::completed_category_outcome(job, {}, std::chrono::nanoseconds(0));
  };
  auto context = qor::inspect::Module::project_context(fixture().configured.ctx.env());
  for (auto _ : state) {
    const std::uint64_t before = inspect.manager->finished.load();
    auto r = inspect.schedule_categories(*context, {InspectCategory::DeadCode, InspectCategory::UnusedExports,
                                                    InspectCategory::Duplicates});
    state.PauseTiming();
    if (r.started.size() != 3) state.SkipWithError("a category was still in flight");
    while (inspect.manager->finished.load() < before + 3) std::this_thread::yield();
    state.ResumeTiming();
  }
  inspect.tier2_run = saved;
}
BENCHMARK(ScheduleCall)->Iterations(500)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  build_cache();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
