// The call-graph store following edits, and the context's handle on it.
//   Refresh/BodyEdit   a body edit of kernel/fork.c refreshed into a store of the Linux C files,
//       beside `ctags` of that file and `cscope -b -q -k`'s incremental update of a cross-reference
//       of the same files, in the same run. Each edit makes a line one byte longer than the last,
//       so every reference after it moves, as a real edit's do, and none comes back to rows an
//       earlier edit wrote. Counters: ours_ms, ctags_ms, cscope_ms, vs_ctags and vs_cscope
//       (ours / peer); first_ms, the first refresh after the store opened, on a cold cache; floor_ms
//       and floor_vs_ctags, SQLite alone giving new ids to as many references of another file (RowFloor).
//   Refresh/Unchanged1000   1,000 unchanged files listed (the cost of a tick that finds nothing).
//   Refresh/TsSurface500   a surface change of a TypeScript module that 500 files import and call;
//       counters: dependent_refs, reextracted.
//   Handle/TimeToReady   a configured context's first store request until Ready (walk, fresh build,
//       install, open), beside `ctags -R` plus `cscope -b -q -k` over the same files.
//   Handle/Install   the refresh benchmarks' store, its build and its install (seal, rename,
//       pointer, sweep) timed apart: install_share is install / (build + install).
//   Handle/ReadyOnDisk   the store request of a newly configured context with a ready store on disk.
// Linux: the .c and .h files of scripts/linux_corpus (or QOR_BENCH_CORPUS), hard-linked into a
// scratch tree under $QOR_BENCH_DIR (default /tmp/qor-refresh-bench) so that edits never reach the
// corpus; the file edited is copied first.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_context.h"
#include "bench_inputs.h"
#include "bench_peer.h"
#include "callgraph_store/cold_build.h"
#include "callgraph_store/install.h"
#include "callgraph_store/refresh.h"
#include "callgraph_store/store.h"
#include "callgraph_store/module.h"
#include "storage/project_key.h"
#include "db/sqlite.h"
#include "support/process.h"

namespace {

namespace fs = std::filesystem;
namespace cs = qor::callgraph_store;
using qor::bench::Clock;
using qor::bench::ms_since;

fs::path bench_dir() {
  const char* env = std::getenv("QOR_BENCH_DIR");
  return env ? fs::path(env) : fs::path("/tmp/qor-refresh-bench");
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The C files of the corpus as a project of their own: hard links, made once and kept.
const qor::bench::FileList& c_tree() {
  static const qor::bench::FileList tree = [] {
    const auto corpus = qor::bench::list_source_files(qor::bench::linux_corpus(QOR_SOURCE_DIR), {".c", ".h"});
    const fs::path root = bench_dir() / "linux-c";
    if (corpus.files.empty()) return qor::bench::FileList{};
    if (!fs::exists(root / ".linked")) {
      fs::remove_all(root);
      for (const fs::path& f : corpus.files) {
        const fs::path to = root / f.lexically_relative(corpus.root);
        fs::create_directories(to.parent_path());
        std::error_code ec;
        fs::create_hard_link(f, to, ec);
        if (ec) fs::copy_file(f, to);
      }
      std::ofstream(root / ".linked") << "1";
    }
    return qor::bench::list_source_files(root, {".c", ".h"});
  }();
  return tree;
}

// An empty scratch directory for the peers, holding the list of `files` cscope reads (-i); the
// options run a peer there.
qor::process::Options peer_dir(const fs::path& dir, const std::vector<fs::path>& files) {
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::ofstream list(dir / "files");
  for (const auto& f : files) list << '"' << f.native() << "\"\n";
  qor::process::Options o;
  o.cwd = dir;
  o.timeout = std::chrono::minutes(30);
  return o;
}

bool have(benchmark::State& state, const qor::bench::FileList& c) {
  if (!c.files.empty()) return true;
  state.SkipWithError("no corpus: run scripts/linux_corpus (or set QOR_BENCH_CORPUS)");
  return false;
}

// A store of `files` built into its own directory, opened live.
cs::StoreHandle build_store(const fs::path& root, const std::vector<fs::path>& files, const fs::path& dir) {
  fs::remove_all(dir);
  auto store = cs::build_or_open(dir, root, files, /*force=*/true);
  if (!store) {
    fmt::print(stderr, "store build failed: {}\n", store.error().message());
    return nullptr;
  }
  return *store;
}

// The Linux store the refresh benchmarks edit, built once with its build and install timed apart
// (the steps of a fresh build, which Handle/Install reports).
struct TimedStore {
  cs::StoreHandle store;
  fs::path file;
  double build_ms = 0, install_ms = 0;
};

const TimedStore& linux_store() {
  static const TimedStore timed = [] {
    TimedStore t;
    const auto& c = c_tree();
    const fs::path dir = bench_dir() / "refresh-store";
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string key = qor::storage::project_cache_key(c.root);
    const std::string generation = cs::generation_name(key, 1000, 1);
    auto t0 = Clock::now();
    auto store = cs::open(c.root, key, dir / cs::build_file_name(generation, 1, 1), std::nullopt, false);
    if (!store || !cs::cold_build(**store, c.files)) return t;
    t.build_ms = ms_since(t0);
    t0 = Clock::now();
    if (!cs::seal_and_install(std::move(*store), dir, key, generation)) return t;
    cs::remove_leftovers(dir, key, generation);
    t.install_ms = ms_since(t0);
    auto opened = cs::open(c.root, key, dir / generation, generation, true);
    if (opened) t.store = *opened;
    t.file = dir / generation;
    return t;
  }();
  return timed;
}

// The floor of a body edit: SQLite alone doing the row work an edit near the top of a file makes,
// on a second connection to the store with the refresh's cache. Every reference of `file` (and its
// positional edge) gets a new id, as a reference's id holds its position: the rows are read, their
// refs and edges deleted and written again under random ids (a digest's keys land as randomly).
// No parse, no resolution, nothing of ours.
class RowFloor {
 public:
  RowFloor(const fs::path& store_file, std::string file) : file_(std::move(file)) {
    auto conn = qor::db::Connection::open(store_file);
    if (!conn) return;
    const std::string setup = fmt::format(
        "PRAGMA cache_size = -{};\n"
        "CREATE TEMP TABLE moved AS SELECT lower(hex(randomblob(32))) AS new_id, * FROM refs WHERE 0;\n"
        "CREATE TEMP TABLE moved_edges AS SELECT * FROM edges WHERE 0;",
        64 * 1024);
    if (conn->exec_batch(setup)) conn_.emplace(std::move(*conn));
  }
  // The rewrite's time in milliseconds, commit included; negative when it failed.
  double run() {
    if (!conn_) return -1;
    constexpr std::string_view kColumns =
        "caller_node, caller_file, kind, short_name, full_ref, module_path, import_kind, local_name, requested_name, "
        "namespace_alias, wildcard, line, byte_start, byte_end, status, target_node, target_file, target_symbol, "
        "provenance";
    const std::string sql = fmt::format(
        "BEGIN IMMEDIATE;\n"
        "DELETE FROM temp.moved; DELETE FROM temp.moved_edges;\n"
        "INSERT INTO temp.moved SELECT lower(hex(randomblob(32))), * FROM refs WHERE caller_file = '{0}' ORDER BY rowid;\n"
        "INSERT INTO temp.moved_edges SELECT e.* FROM edges e JOIN temp.moved m ON e.ref_id = m.ref_id;\n"
        "DELETE FROM edges WHERE ref_id IN (SELECT ref_id FROM temp.moved);\n"
        "DELETE FROM refs WHERE caller_file = '{0}';\n"
        "INSERT INTO refs(ref_id, {1}) SELECT new_id, {1} FROM temp.moved ORDER BY rowid;\n"
        "INSERT INTO edges SELECT lower(hex(randomblob(32))), m.new_id, e.source_node, e.target_node, e.target_file, "
        "e.target_symbol, e.kind, e.line, e.provenance FROM temp.moved_edges e JOIN temp.moved m ON m.ref_id = e.ref_id;\n"
        "COMMIT;",
        file_, kColumns);
    const auto t0 = Clock::now();
    if (!conn_->exec_batch(sql)) {
      (void)conn_->exec_batch("ROLLBACK");
      return -1;
    }
    return ms_since(t0);
  }

 private:
  std::string file_;
  std::optional<qor::db::Connection> conn_;
};

void RefreshBodyEdit(benchmark::State& state) {
  const auto& c = c_tree();
  if (!have(state, c)) return;
  auto store = linux_store().store;
  if (!store) return state.SkipWithError("store build failed");
  const fs::path fork_c = c.root / "kernel/fork.c";
  const std::string original = read_text(fork_c);
  const auto edit_at = original.find("\treturn 0;\n");
  if (edit_at == std::string::npos) return state.SkipWithError("kernel/fork.c has no plain return");
  fs::remove(fork_c);  // the link goes: the corpus keeps its text
  std::ofstream(fork_c, std::ios::binary) << original;

  const fs::path peer = bench_dir() / "refresh-peer";
  const qor::process::Options o = peer_dir(peer, c.files);
  const std::vector<std::string> cscope_args = {"-b", "-q", "-k", "-i", (peer / "files").string(), "-f",
                                                (peer / "cscope.out").string()};
  if (auto r = qor::process::run("cscope", cscope_args, o); !r || !r->success()) {
    return state.SkipWithError("cscope failed");
  }
  // kernel/sys.c holds about as many references (691) as follow the edit in kernel/fork.c (659).
  RowFloor floor(linux_store().file, "kernel/sys.c");
  double ours = 0, ctags = 0, cscope = 0, first = 0, floor_ms = 0;
  int n = 0;
  for (auto _ : state) {
    std::string edited = original;
    edited.replace(edit_at, 10, fmt::format("\treturn 0; /* {} */\n", std::string(n + 1, 'x')));
    std::ofstream(fork_c, std::ios::binary | std::ios::trunc) << edited;
    // The floor and the refresh take turns at coming first after the peers' run.
    const double floor_first = n % 2 ? floor.run() : 0;
    auto t0 = Clock::now();
    auto report = cs::refresh_files(*store, {fork_c});
    const double ms = ms_since(t0);
    const double floor_after = n % 2 ? 0 : floor.run();
    if (n == 0) first = ms;
    ours += ms;
    if (!report || report->reextracted_count != 1) {
      state.SkipWithError("refresh failed");
      break;
    }
    if (floor_first < 0 || floor_after < 0) {
      state.SkipWithError("the floor's rewrite failed");
      break;
    }
    floor_ms += floor_first + floor_after;
    t0 = Clock::now();
    auto tags = qor::process::run("ctags", {"-f", (peer / "tags").string(), fork_c.string()}, o);
    ctags += ms_since(t0);
    t0 = Clock::now();
    auto xref = qor::process::run("cscope", cscope_args, o);
    cscope += ms_since(t0);
    if (!tags || !tags->success() || !xref || !xref->success()) {
      state.SkipWithError("peer failed");
      break;
    }
    ++n;
  }
  std::ofstream(fork_c, std::ios::binary | std::ios::trunc) << original;
  (void)cs::refresh_files(*store, {fork_c});
  fs::remove_all(peer);
  if (n == 0) return;
  state.counters["ours_ms"] = ours / n;
  state.counters["first_ms"] = first;
  state.counters["floor_ms"] = floor_ms / n;
  state.counters["floor_vs_ctags"] = floor_ms / ctags;
  state.counters["ctags_ms"] = ctags / n;
  state.counters["cscope_ms"] = cscope / n;
  state.counters["vs_ctags"] = ours / ctags;
  state.counters["vs_cscope"] = ours / cscope;
}

void RefreshUnchanged1000(benchmark::State& state) {
  const auto& c = c_tree();
  if (!have(state, c)) return;
  auto store = linux_store().store;
  if (!store) return state.SkipWithError("store build failed");
  const std::vector<fs::path> listed(c.files.begin(), c.files.begin() + std::min<std::size_t>(1000, c.files.size()));
  for (auto _ : state) {
    auto report = cs::refresh_files(*store, listed);
    if (!report || report->reextracted_count != 0) {
      state.SkipWithError("refresh failed or extracted an unchanged file");
      break;
    }
  }
  state.counters["files"] = static_cast<double>(listed.size());
}

// 500 modules importing and calling `shared` from lib/shared.ts, and 1,500 that do not.
fs::path ts_fan_in() {
  const fs::path root = bench_dir() / "ts-fan-in";
  if (fs::exists(root / ".generated")) return root;
  fs::remove_all(root);
  qor::bench::write_file(root / "lib/shared.ts", "export function shared(a: number): number { return a; }\n");
  for (int i = 0; i < 2000; ++i) {
    const bool importer = i < 500;
    std::string s = importer ? "import { shared } from '../lib/shared';\n" : "";
    s += fmt::format("export function use{0}(x: number): number {{\n  return {1}(x + {0});\n}}\n", i,
                     importer ? "shared" : "local");
    s += "function local(v: number): number { return v; }\n";
    qor::bench::write_file(root / fmt::format("src/m{}.ts", i), s);
  }
  std::ofstream(root / ".generated") << "1";
  return root;
}

void RefreshTsSurface500(benchmark::State& state) {
  const fs::path root = ts_fan_in();
  const auto files = qor::bench::list_source_files(root, {".ts"});
  auto store = build_store(root, files.files, bench_dir() / "ts-fan-in-store");
  if (!store) return state.SkipWithError("store build failed");
  const fs::path shared = root / "lib/shared.ts";
  std::size_t dependents = 0, reextracted = 0;
  int n = 0;
  for (auto _ : state) {
    qor::bench::write_file(shared, fmt::format("export function shared(a: number): number {{ return a; }}\n"
                                               "export function extra{}(): void {{}}\n",
                                               n++));
    auto report = cs::refresh_files(*store, {shared});
    if (!report) {
      state.SkipWithError("refresh failed");
      break;
    }
    dependents = report->dependent_ref_count;
    reextracted = report->reextracted_count;
  }
  state.counters["dependent_refs"] = static_cast<double>(dependents);
  state.counters["reextracted"] = static_cast<double>(reextracted);
  fs::remove_all(bench_dir() / "ts-fan-in-store");
}

void HandleTimeToReady(benchmark::State& state) {
  const auto& c = c_tree();
  if (!have(state, c)) return;
  const fs::path storage = bench_dir() / "handle-storage";
  const fs::path peer = bench_dir() / "handle-peer";
  const qor::process::Options o = peer_dir(peer, c.files);
  qor::bench::PeerTiming timing;
  for (auto _ : state) {
    state.PauseTiming();
    auto configured = std::make_unique<qor::bench::ConfiguredContext>(c.root, storage);
    for (const char* out : {"tags", "cscope.out", "cscope.out.in", "cscope.out.po"}) fs::remove(peer / out);
    state.ResumeTiming();
    auto t0 = Clock::now();
    auto handle = configured->ctx.callgraph_store();
    timing.ours += ms_since(t0);
    if (handle.kind != cs::CallgraphStoreHandle::Kind::Ready) {
      state.SkipWithError("the store did not become ready");
      break;
    }
    t0 = Clock::now();
    auto tags = qor::process::run("ctags", {"-R", "-f", (peer / "tags").string(), c.root.string()}, o);
    auto xref = qor::process::run("cscope", {"-b", "-q", "-k", "-i", (peer / "files").string(), "-f",
                                             (peer / "cscope.out").string()},
                                  o);
    timing.peer += ms_since(t0);
    if (!tags || !tags->success() || !xref || !xref->success()) {
      state.SkipWithError("peer failed");
      break;
    }
    ++timing.n;
  }
  timing.report(state);
  state.counters["files"] = static_cast<double>(c.files.size());
  fs::remove_all(peer);
}

// The build and the install of the refresh benchmarks' store, timed apart.
void HandleInstall(benchmark::State& state) {
  const auto& c = c_tree();
  if (!have(state, c)) return;
  const TimedStore& timed = linux_store();
  if (!timed.store) return state.SkipWithError("store build failed");
  for (auto _ : state) {
  }
  state.counters["build_ms"] = timed.build_ms;
  state.counters["install_ms"] = timed.install_ms;
  state.counters["install_share"] = timed.install_ms / (timed.build_ms + timed.install_ms);
}

void HandleReadyOnDisk(benchmark::State& state) {
  const auto& c = c_tree();
  if (!have(state, c)) return;
  const fs::path storage = bench_dir() / "handle-storage";
  {
    // Handle/TimeToReady leaves its store there; built here when this runs alone.
    qor::bench::ConfiguredContext first(c.root, storage, /*keep_storage=*/true);
    if (first.ctx.callgraph_store().kind != cs::CallgraphStoreHandle::Kind::Ready) {
      return state.SkipWithError("the store did not become ready");
    }
  }
  for (auto _ : state) {
    state.PauseTiming();
    auto configured = std::make_unique<qor::bench::ConfiguredContext>(c.root, storage, /*keep_storage=*/true);
    state.ResumeTiming();
    auto handle = configured->ctx.callgraph_store();
    if (handle.kind != cs::CallgraphStoreHandle::Kind::Ready) {
      state.SkipWithError("the store on disk was not opened");
      break;
    }
    state.PauseTiming();
    configured.reset();
    state.ResumeTiming();
  }
  fs::remove_all(storage);
}

}  // namespace

BENCHMARK(RefreshBodyEdit)->Name("Refresh/BodyEdit")->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(RefreshUnchanged1000)->Name("Refresh/Unchanged1000")->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(RefreshTsSurface500)->Name("Refresh/TsSurface500")->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(HandleTimeToReady)->Name("Handle/TimeToReady")->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(HandleInstall)->Name("Handle/Install")->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(HandleReadyOnDisk)->Name("Handle/ReadyOnDisk")->Iterations(10)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  ::setenv("QOR_TEST_DISABLE_FILE_WATCHER", "1", 1);
  ::setenv("QOR_CALLGRAPH_BUILD_WAIT_MS", "3600000", 1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
