// The duplicates scan (parse, hash, records and the capped report) beside jscpd (tools/, pinned)
// on the same files in the same run:
//   RxjsSrc        the TypeScript sources that the rxjs package ships (tools/node_modules/rxjs/src)
//   LinuxDrivers   the C sources (.c, .h) of the Linux tree's drivers/net (scripts/linux_corpus), or
//                  of the directory below drivers/ that QOR_BENCH_DRIVERS_SUBDIR names (empty: the
//                  whole of drivers/). jscpd needs about 6.5 GB for drivers/net's 136 MB and grows
//                  with the input, so the whole tree is for machines with memory to spare.
// Counters: ours_ms, peer_ms, ratio (ours / peer), files, our groups, jscpd's clones, the size of
// the per-file records the cache would store (their JSON text) and this process's peak memory. jscpd runs with its JSON
// reporter into a scratch directory, without a size limit and without .gitignore, so it reads what
// we read. Both sides read the files from the page cache, warmed by one read of every file first.

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_inputs.h"
#include "bench_peer.h"
#include "inspect/run/job.h"
#include "inspect/categories/duplicates/scan.h"
#include "inspect/worker_pool.h"
#include "support/process.h"

namespace {

namespace fs = std::filesystem;
namespace duplicates = qor::inspect::scanners::duplicates;
using qor::bench::Clock;
using qor::bench::ms_since;

qor::inspect::WorkerPool& pool() {
  static qor::inspect::WorkerPool p(qor::inspect::pool_size_for(std::thread::hardware_concurrency()));
  return p;
}

struct Tree {
  fs::path root;
  std::vector<fs::path> files;  // sorted
  std::string format;           // jscpd's name of the language
};

std::optional<Tree> tree_of(const fs::path& root, std::initializer_list<const char*> extensions, std::string format) {
  if (!fs::is_directory(root)) return std::nullopt;
  Tree t{fs::canonical(root), {}, std::move(format)};
  for (const auto& e : fs::recursive_directory_iterator(t.root)) {
    if (!e.is_regular_file() || e.is_symlink()) continue;
    const std::string ext = e.path().extension().string();
    if (std::find(extensions.begin(), extensions.end(), ext) != extensions.end()) t.files.push_back(e.path());
  }
  std::sort(t.files.begin(), t.files.end());
  return t;
}

const std::optional<Tree>& rxjs() {
  static const auto t = tree_of(fs::path(QOR_SOURCE_DIR) / "tools/node_modules/rxjs/src", {".ts"}, "typescript");
  return t;
}

const std::optional<Tree>& drivers() {
  static const auto t = []() -> std::optional<Tree> {
    auto corpus = qor::bench::linux_corpus(QOR_SOURCE_DIR);
    if (!corpus) return std::nullopt;
    const char* sub = std::getenv("QOR_BENCH_DRIVERS_SUBDIR");
    fs::path dir = *corpus / "drivers";
    if (!sub) dir /= "net";
    else if (*sub) dir /= sub;
    return tree_of(dir, {".c", ".h"}, "c");
  }();
  return t;
}

// jscpd over the tree; its number of clones, or none when it failed.
std::optional<std::size_t> run_jscpd(const Tree& t) {
  const fs::path out = fs::temp_directory_path() / "qor-duplicates-bench-jscpd";
  fs::remove_all(out);
  fs::create_directories(out);
  qor::process::Options o;
  o.cwd = t.root;
  o.timeout = std::chrono::minutes(60);
  const std::string jscpd = (fs::path(QOR_SOURCE_DIR) / "tools/node_modules/.bin/jscpd").string();
  auto r = qor::process::run(jscpd,
                             {"--format", t.format, "--reporters", "json", "--output", out.string(), "--max-size",
                              "1gb", "--no-gitignore", "--silent", t.root.string()},
                             o);
  if (!r || r->timed_out || !r->success()) return std::nullopt;
  std::ifstream in(out / "jscpd-report.json");
  const auto report = nlohmann::json::parse(in, nullptr, false);
  if (report.is_discarded() || !report.contains("duplicates")) return std::nullopt;
  return report["duplicates"].size();
}

// Reads every file once, so neither side pays for the disk.
void warm_page_cache(const Tree& t) {
  for (const fs::path& f : t.files) {
    std::ifstream in(f, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    benchmark::DoNotOptimize(text.str().size());
  }
}

void compare(benchmark::State& state, const std::optional<Tree>& t, const char* missing) {
  if (!t || t->files.empty()) {
    state.SkipWithError(missing);
    return;
  }
  qor::inspect::manager::Tier2Job job;
  job.project_root = t->root;
  job.files = t->files;
  job.category = qor::inspect::manager::InspectCategory::Duplicates;
  job.key.category = job.category;
  warm_page_cache(*t);
  double ours = 0, peer = 0;
  std::size_t groups = 0, clones = 0, stored_bytes = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto outcome = duplicates::scan(pool(), job);
    ours = ms_since(t0);
    if (!outcome.result) {
      state.SkipWithError(outcome.result.error().c_str());
      return;
    }
    groups = outcome.result->report["count"].get<std::size_t>();
    stored_bytes = 0;
    for (const auto& c : outcome.result->contributions) stored_bytes += c.contribution.dump().size();
    t0 = Clock::now();
    auto found = run_jscpd(*t);
    peer = ms_since(t0);
    if (!found) {
      state.SkipWithError("jscpd failed");
      return;
    }
    clones = *found;
  }
  state.counters["ours_ms"] = ours;
  state.counters["peer_ms"] = peer;
  state.counters["ratio"] = ours / peer;
  state.counters["files"] = static_cast<double>(t->files.size());
  state.counters["groups"] = static_cast<double>(groups);
  state.counters["jscpd_clones"] = static_cast<double>(clones);
  state.counters["stored_mb"] = static_cast<double>(stored_bytes) / (1024.0 * 1024.0);
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);  // this process alone: jscpd is a child
  state.counters["ours_peak_rss_mb"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void RxjsSrc(benchmark::State& state) { compare(state, rxjs(), "no tools/node_modules/rxjs/src: run scripts/bootstrap"); }

void LinuxDrivers(benchmark::State& state) {
  compare(state, drivers(), "no corpus: run scripts/linux_corpus or set QOR_BENCH_CORPUS");
}

BENCHMARK(RxjsSrc)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(LinuxDrivers)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
