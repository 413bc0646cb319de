// The call-graph store's cold build, and its reference resolution beside the extraction it follows.
//   Resolve/Linux, Resolve/TsMonorepo   in process: extraction of every file on the build pool,
//       then the resolution index and the resolution of every reference (files in parallel on the
//       build pool, as the build resolves them, with one run's file-system cache as a build has),
//       timed apart in the same run; the extracted rows are freed after the run, as a build frees
//       them on its release thread beside the database work that follows. Counters:
//       extract_ms, index_ms, resolve_ms, resolve_ratio ((index + resolve) / extract, the goal is
//       under 0.15), resolve_cpu_ratio (the same over the CPU time of all threads, steadier on a
//       shared machine), ns_per_ref (resolution's wall time per reference). TsMonorepo is a generated 20,000-file
//       TypeScript monorepo (200 packages of barrel chains, "export *" webs across packages that
//       close into a cycle, aliased, namespace and default imports); QOR_BENCH_TS_PACKAGES
//       makes it smaller.
//   ColdBuild/Linux, ColdBuild/Jdk   the whole cold build into a fresh store, in a child process,
//       the way a real build makes it (build file, seal, install), beside `cscope -b -q -k` over the
//       same file list in the same run. Counters: ours_ms, peer_ms, ratio (ours / peer), the
//       QOR_BENCH_COLD phases (open_seal_install: what the install road adds around the build), peak memory of both
//       (ours_peak_mb, peer_peak_mb) and rows written per second in the database phase.
// Linux: the .c and .h files of scripts/linux_corpus (or QOR_BENCH_CORPUS); Jdk: the .java files of
// openjdk-17-source. Scratch files go under $QOR_BENCH_DIR (default /tmp/qor-cold-build-bench)
// and the stores are removed after each run.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "bench_inputs.h"
#include "bench_peer.h"
#include "callgraph/resolution_cache.h"
#include "callgraph_store/cold_build.h"
#include "callgraph_store/extract.h"
#include "callgraph_store/install.h"
#include "callgraph_store/resolution_index.h"
#include "callgraph_store/resolve.h"
#include "callgraph_store/store.h"
#include "db/sqlite.h"

namespace {

namespace fs = std::filesystem;
namespace cs = qor::callgraph_store;
using qor::bench::Clock;
using qor::bench::ms_since;

fs::path bench_dir() {
  const char* env = std::getenv("QOR_BENCH_DIR");
  return env ? fs::path(env) : fs::path("/tmp/qor-cold-build-bench");
}

// 200 packages of 100 files each (QOR_BENCH_TS_PACKAGES packages for a quick run), generated once
// and kept.
fs::path ts_monorepo() {
  const char* env = std::getenv("QOR_BENCH_TS_PACKAGES");
  const int kPackages = env ? std::max(2, std::atoi(env)) : 200;
  constexpr int kModules = 90, kBarrels = 9;
  const fs::path root = bench_dir() / fmt::format("ts-monorepo-{}", kPackages);
  if (fs::exists(root / ".generated")) return root;
  fs::remove_all(root);
  for (int p = 0; p < kPackages; ++p) {
    const fs::path src = root / fmt::format("packages/pkg{}/src", p);
    fs::create_directories(src);
    const int next = (p + 1) % kPackages;
    for (int m = 0; m < kModules; ++m) {
      const int j = (m + 1) % kModules, k = (m + 7) % kModules, l = (m + 13) % kModules;
      std::string s = fmt::format(
          "import {{ f{j}_0, f{j}_1 as alias{j} }} from './m{j}';\n"
          "import * as ns from './m{k}';\n"
          "import main{l} from './m{l}';\n"
          "import {{ f{m}_2 as remote, missing{m} }} from '../../pkg{next}/src/index';\n"
          "export default function main{m}() {{ return f{m}_0(1); }}\n",
          fmt::arg("j", j), fmt::arg("k", k), fmt::arg("l", l), fmt::arg("m", m), fmt::arg("next", next));
      for (int f = 0; f < 5; ++f) {
        s += fmt::format(
            "export function f{m}_{f}(a: number): number {{\n"
            "  const x = f{j}_0(a) + alias{j}(a) + ns.f{k}_1(a) + main{l}() + remote(a);\n"
            "  missing{m}(x);\n  local{f}(x);\n  this.helper(x);\n  console.log(x);\n  return x;\n}}\n"
            "function local{f}(v: number) {{ return v; }}\n",
            fmt::arg("m", m), fmt::arg("f", f), fmt::arg("j", j), fmt::arg("k", k), fmt::arg("l", l));
      }
      std::ofstream(src / fmt::format("m{}.ts", m)) << s;
    }
    for (int b = 0; b < kBarrels; ++b) {
      std::string s;
      for (int m = b * 10; m < b * 10 + 10; ++m) s += fmt::format("export * from './m{}';\n", m);
      s += b + 1 < kBarrels ? fmt::format("export * from './barrel{}';\n", b + 1)
                            : fmt::format("export * from '../../pkg{}/src/barrel0';\n", next);
      s += fmt::format("export {{ f{0}_3 as renamed{0} }} from './m{0}';\n", b * 10);
      std::ofstream(src / fmt::format("barrel{}.ts", b)) << s;
    }
    std::ofstream(src / "index.ts") << "export * from './barrel0';\nexport * from './barrel4';\n";
  }
  std::ofstream(root / ".generated") << "1";
  return root;
}

const qor::bench::FileList& corpus(const std::string& name) {
  static std::map<std::string, qor::bench::FileList> loaded;
  if (auto it = loaded.find(name); it != loaded.end()) return it->second;
  qor::bench::FileList c;
  if (name == "Linux") c = qor::bench::list_source_files(qor::bench::linux_corpus(QOR_SOURCE_DIR), {".c", ".h"});
  if (name == "Jdk") c = qor::bench::list_source_files(qor::bench::jdk_tree(), {".java"});
  if (name == "TsMonorepo") c = qor::bench::list_source_files(ts_monorepo(), {".ts"});
  return loaded.emplace(name, std::move(c)).first->second;
}

// CPU time of the whole process (every thread), in milliseconds.
double process_cpu_ms() {
  struct rusage usage;
  ::getrusage(RUSAGE_SELF, &usage);
  auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

bool have(benchmark::State& state, const qor::bench::FileList& c) {
  if (!c.files.empty()) return true;
  state.SkipWithError("no corpus: run scripts/linux_corpus (or set QOR_BENCH_CORPUS) and scripts/bootstrap");
  return false;
}

void Resolve(benchmark::State& state, const std::string& name) {
  const auto& c = corpus(name);
  if (!have(state, c)) return;
  const std::size_t cpus = std::thread::hardware_concurrency();
  double extract_ms = 0, index_ms = 0, resolve_ms = 0, extract_cpu = 0, resolution_cpu = 0;
  std::uint64_t refs = 0;
  for (auto _ : state) {
    // As in a build: one run's file-system answers, shared by every thread of it.
    qor::callgraph::ProbeCache probes;
    const qor::callgraph::ProbeScope probe_scope(probes);
    std::vector<std::variant<cs::FileRows, cs::SkippedFile>> results(c.files.size());
    auto t0 = Clock::now();
    double cpu0 = process_cpu_ms();
    cs::for_each_on_build_pool(c.files.size(), cpus,
                               [&](std::size_t i) { results[i] = cs::extract_or_skip(c.root, c.files[i]); });
    extract_ms += ms_since(t0);
    extract_cpu += process_cpu_ms() - cpu0;
    std::vector<cs::FileRows> rows;
    for (auto& r : results) {
      if (auto* f = std::get_if<cs::FileRows>(&r)) rows.push_back(std::move(*f));
    }
    t0 = Clock::now();
    cpu0 = process_cpu_ms();
    auto context = cs::resolution_context_for(c.root, rows);
    index_ms += ms_since(t0);
    // As the build resolves: files in parallel on the build pool, handed over in list order.
    std::vector<cs::FileRows*> files;
    for (cs::FileRows& f : rows) files.push_back(&f);
    t0 = Clock::now();
    refs = 0;
    auto count = [&](std::size_t,
                     std::vector<cs::ResolvedRef>& resolved) -> tl::expected<bool, cs::CallgraphStoreError> {
      benchmark::DoNotOptimize(resolved.data());
      refs += resolved.size();
      return true;
    };
    auto run = cs::resolve_files(std::move(files), *context, cpus, count);
    resolve_ms += ms_since(t0);
    resolution_cpu += process_cpu_ms() - cpu0;
    if (!run) {
      state.SkipWithError("resolution failed");
      return;
    }
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["files"] = static_cast<double>(c.files.size());
  state.counters["refs"] = static_cast<double>(refs);
  state.counters["extract_ms"] = extract_ms / n;
  state.counters["index_ms"] = index_ms / n;
  state.counters["resolve_ms"] = resolve_ms / n;
  state.counters["resolve_ratio"] = (index_ms + resolve_ms) / extract_ms;
  state.counters["resolve_cpu_ratio"] = extract_cpu > 0 ? resolution_cpu / extract_cpu : 0;
  state.counters["ns_per_ref"] = refs ? resolve_ms * 1e6 / n / static_cast<double>(refs) : 0;
}

// A child process's wall time and peak resident memory.
struct Measured {
  double ms = 0;
  double peak_mb = 0;
  bool ok = false;
};

// VmHWM of a running process, in MiB; 0 once it is gone.
double peak_of(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// Runs a program in the directory of `stderr_file`, with its standard error in that file and `env`
// added, and watches its peak
// memory. Both sides exec a fresh image: a forked copy of this process would count the
// benchmark's own memory in its peak.
Measured run_measured(const std::vector<std::string>& argv, const fs::path& stderr_file,
                      const std::vector<std::pair<std::string, std::string>>& env = {}) {
  Measured m;
  const auto t0 = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::open(stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 2);
    if (::chdir(stderr_file.parent_path().c_str()) != 0) ::_exit(126);
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    m.peak_mb = std::max(m.peak_mb, peak_of(pid));
    ::usleep(5000);
  }
  m.ms = ms_since(t0);
  m.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return m;
}

// The measured side of ColdBuild, in its own process: the road a real build takes (a private
// build file written with the journal in memory and without flushes, sealed, flushed and
// installed under its generation name in `dir`), over the listed files.
int cold_build_child(const fs::path& root, const fs::path& dir, const fs::path& list) {
  std::vector<fs::path> files;
  std::ifstream in(list);
  for (std::string line; std::getline(in, line);) files.emplace_back(line.substr(1, line.size() - 2));
  const auto start = Clock::now();
  auto built = cs::fresh_build_and_install(dir, root, "00bench00bench00", files);
  if (!built) return 3;
  fmt::print(stderr, "  cold_build[open_seal_install]: {} ms\n",
             static_cast<std::uint64_t>(ms_since(start)) - built->stats.elapsed_ms);
  std::ofstream(dir / "generation.txt") << built->generation;
  return 0;
}

// The rows of the installed store, counted after the timing.
double count_rows(const fs::path& db) {
  auto conn = qor::db::Connection::open(db);
  if (!conn) return 0;
  std::int64_t rows = 0;
  for (const char* table : {"files", "nodes", "refs", "edges", "file_dependencies", "dispatch_hints",
                            "backend_file_state"}) {
    auto st = conn->prepare(fmt::format("SELECT count(*) FROM {}", table));
    if (st && st->step().value_or(false)) rows += st->int64(0).value_or(std::optional<std::int64_t>(0)).value_or(0);
  }
  return static_cast<double>(rows);
}

// The phase lines of one build, by phase name.
std::map<std::string, double> read_phases(const fs::path& file) {
  std::map<std::string, double> phases;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    const auto open = line.find('['), close = line.find("]: ");
    if (open == std::string::npos || close == std::string::npos) continue;
    phases[line.substr(open + 1, close - open - 1)] = std::stod(line.substr(close + 3));
  }
  return phases;
}

void ColdBuild(benchmark::State& state, const std::string& name) {
  const auto& c = corpus(name);
  if (!have(state, c)) return;
  const fs::path dir = bench_dir() / ("cold-" + name);
  fs::remove_all(dir);
  fs::create_directories(dir);
  {
    std::ofstream list(dir / "files");
    for (const auto& f : c.files) list << '"' << f.native() << "\"\n";
  }
  qor::bench::PeerTiming timing;
  double ours_peak = 0, peer_peak = 0, rows_per_s = 0;
  std::map<std::string, double> phases;
  for (auto _ : state) {
    const fs::path stores = dir / "stores";
    fs::remove_all(stores);
    fs::create_directories(stores);
    const Measured ours = run_measured(
        {"/proc/self/exe", "--cold-build-child", c.root.string(), stores.string(), (dir / "files").string()},
        dir / "phases.txt", {{"QOR_BENCH_COLD", ""}});
    if (!ours.ok) {
      state.SkipWithError("cold build failed");
      break;
    }
    const Measured peer = run_measured({"cscope", "-b", "-q", "-k", "-i", (dir / "files").string(), "-f",
                                        (dir / "cscope.out").string()},
                                       dir / "cscope.err");
    if (!peer.ok) {
      state.SkipWithError("cscope failed");
      break;
    }
    timing.ours += ours.ms;
    timing.peer += peer.ms;
    ++timing.n;
    ours_peak = std::max(ours_peak, ours.peak_mb);
    peer_peak = std::max(peer_peak, peer.peak_mb);
    phases = read_phases(dir / "phases.txt");
    std::string generation;
    std::ifstream(stores / "generation.txt") >> generation;
    const double rows = count_rows(stores / generation);
    if (phases["sqlite_insert"] > 0) rows_per_s = rows / (phases["sqlite_insert"] / 1000.0);
  }
  timing.report(state);
  state.counters["files"] = static_cast<double>(c.files.size());
  state.counters["ours_peak_mb"] = ours_peak;
  state.counters["peer_peak_mb"] = peer_peak;
  state.counters["db_rows_per_s"] = rows_per_s;
  for (const auto& [phase, ms] : phases) state.counters[phase + "_ms"] = ms;
  fs::remove_all(dir);
}

}  // namespace

BENCHMARK_CAPTURE(Resolve, Linux, std::string("Linux"))->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Resolve, TsMonorepo, std::string("TsMonorepo"))->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ColdBuild, Linux, std::string("Linux"))->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ColdBuild, Jdk, std::string("Jdk"))->Iterations(1)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  if (argc == 5 && std::string_view(argv[1]) == "--cold-build-child") {
    return cold_build_child(argv[2], argv[3], argv[4]);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
