// The metrics and to-do scanners on the Linux sources (scripts/linux_corpus), each beside its peer
// on the same files in the same run:
//   MetricsCold   every file of the tree: line counts with nothing cached (the tree is far larger
//                 than the 4096-file cache, so every pass counts afresh), beside cloc --list-file
//   MetricsWarm   the first 4096 files, counted once before the timing, beside cloc on them
//   TodosCold     every file of the tree, beside rg -n with the five markers over the tree
//   TodosWarm     the first 4096 files, scanned once before the timing, beside rg -n on them
//   TodoLongLine  one line of "a #b" pairs, and one of unclosed "# TODO(x" owners, each of 1 MB and
//                 of 2 MB: the time must double, not quadruple
// Counters: ours_ms, peer_ms and ratio (ours / peer); files; for the long lines, *_ratio_2mb_1mb.
// TodosCold adds the CPU times of both sides and their ratio (cpu_ratio), which hold on a loaded
// machine where wall times do not.
// Both sides read the tree from the page cache: an rg pass warms it first.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "bench_inputs.h"
#include "bench_peer.h"
#include "inspect/categories/metrics/scan.h"
#include "inspect/categories/todos/scan.h"
#include "inspect/worker_pool.h"
#include "support/process.h"

namespace {

namespace fs = std::filesystem;
using qor::bench::Clock;
using qor::bench::ms_since;
namespace metrics = qor::inspect::scanners::metrics;
namespace todos = qor::inspect::scanners::todos;

constexpr std::size_t kWarmFiles = 4096;
const std::vector<std::string> kMarkerArgs = {"-e", "TODO", "-e", "FIXME", "-e", "HACK", "-e", "XXX", "-e", "BUG"};

struct Tree {
  fs::path root;
  std::vector<fs::path> all;   // every file rg lists with ignore files off, sorted
  std::vector<fs::path> warm;  // the first kWarmFiles of them
  fs::path all_list, warm_list;  // the same lists as files, for cloc
};

qor::inspect::WorkerPool& pool() {
  static qor::inspect::WorkerPool p(qor::inspect::pool_size_for(std::thread::hardware_concurrency()));
  return p;
}

qor::process::Options long_run(const fs::path& cwd) {
  qor::process::Options o;
  o.cwd = cwd;
  o.timeout = std::chrono::minutes(20);
  return o;
}

void write_list(const fs::path& file, const std::vector<fs::path>& paths) {
  std::ofstream out(file);
  for (const fs::path& p : paths) out << p.native() << "\n";
}

const std::optional<Tree>& tree() {
  static const std::optional<Tree> t = []() -> std::optional<Tree> {
    auto c = qor::bench::linux_corpus(QOR_SOURCE_DIR);
    if (!c) return std::nullopt;
    Tree t;
    t.root = fs::canonical(*c);
    auto listed = qor::process::run("rg", {"--files", "--no-ignore", "--hidden", "--no-messages", "."}, long_run(t.root));
    if (!listed || !listed->success()) return std::nullopt;
    std::istringstream lines(listed->out);
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("./")) line.erase(0, 2);
      t.all.push_back(t.root / line);
    }
    std::sort(t.all.begin(), t.all.end());
    t.warm.assign(t.all.begin(), t.all.begin() + static_cast<std::ptrdiff_t>(std::min(kWarmFiles, t.all.size())));
    const fs::path scratch = fs::temp_directory_path() / "qor-inspect-scanners-bench";
    fs::create_directories(scratch);
    t.all_list = scratch / "all.txt";
    t.warm_list = scratch / "warm.txt";
    write_list(t.all_list, t.all);
    write_list(t.warm_list, t.warm);
    return t;
  }();
  return t;
}

bool need_tree(benchmark::State& state) {
  if (tree()) return true;
  state.SkipWithError("no corpus: run scripts/linux_corpus or set QOR_BENCH_CORPUS");
  return false;
}

double run_timed(benchmark::State& state, const std::string& program, const std::vector<std::string>& args,
                 const fs::path& cwd) {
  const auto t0 = Clock::now();
  auto r = qor::process::run(program, args, long_run(cwd));
  const double ms = ms_since(t0);
  // rg exits 1 when nothing matched; anything else is a failure of the peer.
  if (!r || r->timed_out || (r->exit_code != 0 && !(program == "rg" && r->exit_code == 1))) {
    state.SkipWithError((program + " failed").c_str());
  }
  return ms;
}

double cloc_ms(benchmark::State& state, const fs::path& list) {
  return run_timed(state, "cloc", {"--quiet", "--list-file=" + list.string()}, tree()->root);
}

double rg_ms(benchmark::State& state, const std::vector<fs::path>* files) {
  std::vector<std::string> args = {"-n", "--no-ignore", "--hidden", "--no-messages"};
  args.insert(args.end(), kMarkerArgs.begin(), kMarkerArgs.end());
  if (files) {
    for (const fs::path& f : *files) args.push_back(f.string());
  } else {
    args.push_back(".");
  }
  return run_timed(state, "rg", args, tree()->root);
}

// CPU time of this process's threads, or of its waited-for children, in ms: a ratio of these
// holds on a loaded machine, where wall times do not.
double cpu_ms(int who) {
  rusage u{};
  getrusage(who, &u);
  auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
  return ms(u.ru_utime) + ms(u.ru_stime);
}

void report(benchmark::State& state, double ours, double peer, std::size_t files) {
  state.counters["ours_ms"] = ours;
  state.counters["peer_ms"] = peer;
  state.counters["ratio"] = ours / peer;
  state.counters["files"] = static_cast<double>(files);
}

void MetricsCold(benchmark::State& state) {
  if (!need_tree(state)) return;
  rg_ms(state, nullptr);  // warms the page cache
  double ours = 0, peer = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(metrics::collect_file_metrics(pool(), tree()->all));
    ours = ms_since(t0);
    peer = cloc_ms(state, tree()->all_list);
  }
  report(state, ours, peer, tree()->all.size());
}

void MetricsWarm(benchmark::State& state) {
  if (!need_tree(state)) return;
  metrics::collect_file_metrics(pool(), tree()->warm);
  double ours = 0, peer = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(metrics::collect_file_metrics(pool(), tree()->warm));
    ours = ms_since(t0);
    peer = cloc_ms(state, tree()->warm_list);
  }
  report(state, ours, peer, tree()->warm.size());
}

void TodosCold(benchmark::State& state) {
  if (!need_tree(state)) return;
  rg_ms(state, nullptr);
  double ours = 0, peer = 0;
  for (auto _ : state) {
    const double self0 = cpu_ms(RUSAGE_SELF);
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(todos::scan(pool(), tree()->all, tree()->root));
    ours = ms_since(t0);
    state.counters["ours_cpu_ms"] = cpu_ms(RUSAGE_SELF) - self0;
    const double children0 = cpu_ms(RUSAGE_CHILDREN);
    peer = rg_ms(state, nullptr);
    state.counters["peer_cpu_ms"] = cpu_ms(RUSAGE_CHILDREN) - children0;
    state.counters["cpu_ratio"] = state.counters["ours_cpu_ms"] / state.counters["peer_cpu_ms"];
  }
  report(state, ours, peer, tree()->all.size());
}

void TodosWarm(benchmark::State& state) {
  if (!need_tree(state)) return;
  todos::scan(pool(), tree()->warm, tree()->root);
  double ours = 0, peer = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(todos::scan(pool(), tree()->warm, tree()->root));
    ours = ms_since(t0);
    peer = rg_ms(state, &tree()->warm);
  }
  report(state, ours, peer, tree()->warm.size());
}

// `piece` repeated to `bytes`, then a marker comment.
std::string long_line(std::string_view piece, std::size_t bytes) {
  std::string line;
  line.reserve(bytes + 16);
  while (line.size() < bytes) line += piece;
  return line + "# TODO z";
}

double best_scan_ms(const std::string& text) {
  double best = 1e300;
  for (int i = 0; i < 5; ++i) {
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(todos::scan_text(text, "line.txt"));
    best = std::min(best, ms_since(t0));
  }
  return best;
}

void TodoLongLine(benchmark::State& state) {
  // "a #b" pairs, and owners that are never closed ("# TODO(x").
  for (auto _ : state) {
    for (std::string_view piece : {"a #b ", "# TODO(x "}) {
      const double t1 = best_scan_ms(long_line(piece, 1u << 20));
      const double t2 = best_scan_ms(long_line(piece, 2u << 20));
      const std::string name = piece == "a #b " ? "pairs" : "owners";
      state.counters[name + "_ms_1mb"] = t1;
      state.counters[name + "_ms_2mb"] = t2;
      state.counters[name + "_ratio_2mb_1mb"] = t2 / t1;
    }
  }
}

BENCHMARK(MetricsCold)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(MetricsWarm)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(TodosCold)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(TodosWarm)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(TodoLongLine)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
