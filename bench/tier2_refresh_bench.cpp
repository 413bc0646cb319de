// Background refreshes of the Tier-2 categories (run_category_incrementally with the real scanners
// and a real cache), each in three states of the project:
//   cold       an empty cache: every candidate scanned (twice for dead_code and unused_exports)
//   unchanged  nothing touched since the last run: the quick check stamps every candidate file and
//              answers from the stored report. Peer: `b3sum` over the same candidate files in the
//              same run (the content hashing the check cannot avoid).
//   edit       one file changed: duplicates rescan that file; dead_code and unused_exports, which
//              judge a file by the whole project, rescan every candidate.
// Projects:
//   Linux/duplicates          the Linux sources (scripts/linux_corpus, or QOR_BENCH_CORPUS);
//                             QOR_BENCH_T2_LINUX_SUBDIR limits the run to one folder of the tree
//   Generated/dead_code,      a generated project of 20,000 TypeScript files (QOR_BENCH_T2_FILES
//   Generated/unused_exports  changes the count)
// Counters per benchmark: files, cold_ms, unchanged_ms, b3sum_ms, ratio (unchanged / b3sum, below
// 1: faster), edit_ms, count (the report's), unchanged_rescanned (files an unchanged run still
// scans: those above the 4 MiB hash limit, which have no content hash to prove them unchanged). The settle-bench start and end lines of every run are
// printed on standard error. ours runs on the inspection pool's size for this machine.
#include <benchmark/benchmark.h>

#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_inputs.h"
#include "bench_peer.h"
#include "export_peer_projects.h"
#include "inspect/run/candidates.h"
#include "inspect/run/incremental.h"
#include "inspect/worker_pool.h"
#include "support/fs_atomic.h"
#include "support/log.h"
#include "support/process.h"

namespace {

namespace fs = std::filesystem;
namespace manager = qor::inspect::manager;
using manager::InspectCategory;
using qor::bench::Clock;
using qor::bench::ms_since;

constexpr int kUnchangedRuns = 3;

std::size_t pool_threads() { return qor::inspect::pool_size_for(std::thread::hardware_concurrency()); }

qor::bench::export_peers::Projects& projects() {
  static qor::bench::export_peers::Projects p({"qor-t2-bench-", "QOR_BENCH_T2_FILES", true});
  return p;
}

// A scratch folder for one benchmark's cache, removed with the object.
class Scratch {
 public:
  Scratch() {
    const char* env = std::getenv("QOR_BENCH_DIR");
    path_ = (env ? fs::path(env) : fs::temp_directory_path()) /
            fmt::format("qor-t2-storage-{}-{}", ::getpid(), counter_++);
    fs::create_directories(path_);
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  static inline int counter_ = 0;
  fs::path path_;
};

// b3sum over every file of `list` (NUL-separated), spread by xargs over as few runs as the argument
// limit allows. --no-mmap is b3sum's fastest mode for many small files: mapping each one (and the
// thread pool that comes with it) makes it several times slower on source trees.
bool b3sum_files(qor::bench::PeerTiming& timing, const fs::path& list) {
  return qor::bench::run_peer(timing, "xargs", {"-0", "-a", list.string(), "b3sum", "--no-mmap", "--no-names"});
}

void refresh(benchmark::State& state, const fs::path& root, InspectCategory category, const fs::path& edited) {
  if (root.empty() || !fs::exists(root)) {
    state.SkipWithError("no corpus: run scripts/linux_corpus or set QOR_BENCH_CORPUS");
    return;
  }
  qor::inspect::WorkerPool pool(pool_threads());
  manager::InspectManager mgr;
  Scratch storage;
  auto config = std::make_shared<qor::config::Config>();
  config->max_callgraph_files = 1'000'000;
  manager::InspectContext context{root, storage.path() / "inspect", config};
  auto run = [&](double& ms) {
    const auto t0 = Clock::now();
    manager::CategoryOutcome outcome = manager::run_category_incrementally(
        mgr, manager::make_job(context, manager::AggregateKey{std::nullopt, category}, mgr.next_job_id()), pool);
    ms = ms_since(t0);
    if (!outcome.result) state.SkipWithError(outcome.result.error().c_str());
    return outcome;
  };

  const std::vector<fs::path> files = manager::candidate_files(root, manager::InspectScope::whole_project(root));
  const fs::path list = storage.path() / "files";
  {
    std::ofstream out(list, std::ios::binary);
    for (const fs::path& f : files) out << f.native() << '\0';
  }
  const std::string original = qor::fs_atomic::read_file(edited).value_or(std::string());

  for (auto _ : state) {
    double cold_ms = 0, edit_ms = 0, unchanged_ms = 0;
    manager::CategoryOutcome cold = run(cold_ms);
    if (!cold.result) break;
    qor::bench::PeerTiming timing;
    // Untimed: the peer's files in the page cache as the cold run left ours.
    qor::bench::PeerTiming warm;
    (void)b3sum_files(warm, list);
    std::size_t rescanned = 0;
    for (int i = 0; i < kUnchangedRuns; ++i) {
      double ms = 0;
      manager::CategoryOutcome again = run(ms);
      if (!again.result) break;
      rescanned = again.result->files.size();
      timing.ours += ms;
      if (!b3sum_files(timing, list)) {
        state.SkipWithError("b3sum failed");
        break;
      }
      ++timing.n;
    }
    unchanged_ms = timing.ours / kUnchangedRuns;
    std::ofstream(edited, std::ios::app) << "\n// bench edit\n";
    manager::CategoryOutcome edit = run(edit_ms);
    std::ofstream(edited, std::ios::trunc | std::ios::binary) << original;
    timing.report(state);
    state.counters["files"] = static_cast<double>(files.size());
    state.counters["cold_ms"] = cold_ms;
    state.counters["unchanged_ms"] = unchanged_ms;
    state.counters["b3sum_ms"] = timing.peer / kUnchangedRuns;
    state.counters["edit_ms"] = edit_ms;
    state.counters["unchanged_rescanned"] = static_cast<double>(rescanned);
    state.counters["count"] = cold.result->report.value("count", 0.0);
    state.counters["threads"] = static_cast<double>(pool_threads());
  }
}

fs::path linux_root() {
  auto corpus = qor::bench::linux_corpus(QOR_SOURCE_DIR);
  if (!corpus) return {};
  const char* sub = std::getenv("QOR_BENCH_T2_LINUX_SUBDIR");
  return sub ? *corpus / sub : *corpus;
}

void LinuxDuplicates(benchmark::State& state) {
  const fs::path root = linux_root();
  fs::path edited;
  if (!root.empty()) {
    for (const fs::path& f : manager::candidate_files(root, manager::InspectScope::whole_project(root))) {
      if (f.extension() == ".c") {
        edited = f;
        break;
      }
    }
  }
  refresh(state, root, InspectCategory::Duplicates, edited);
}

void Generated(benchmark::State& state, InspectCategory category) {
  const fs::path root = projects().generated;
  refresh(state, root, category, root / "src/m3/f7.ts");
}

BENCHMARK(LinuxDuplicates)->Name("Linux/duplicates")->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Generated, dead_code, InspectCategory::DeadCode)
    ->Name("Generated/dead_code")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Generated, unused_exports, InspectCategory::UnusedExports)
    ->Name("Generated/unused_exports")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // The settle-bench lines of every run, on standard error.
  ::setenv("QOR_SETTLE_BENCH_LOG", "", 1);
  qor::log::init_with_filter("warn,qor::inspect::manager=info");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
