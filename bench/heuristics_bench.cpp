// The heuristic member-call pass of the call-graph store, beside its own selection query alone
// (the floor: reading every candidate call and nothing else).
//   Jdk/Select      the selection query over a store of the JDK's Java sources, every row read
//   Jdk/Pass        resolve_refs_heuristically over the same store (a fresh copy of it for each
//                   run, made outside the timing), in a transaction as its callers run it, handed
//                   the receiver types the extraction found, as a build hands them
//   Jdk/PassReadingFiles  the same handed nothing: every C++, Java and Kotlin caller file is read
//                   and parsed again (what a caller without an extraction at hand pays)
//   Cpp10k/Pass     the pass (and PassReadingFiles) over 10,000 generated C++ caller files, with the process's peak
//                   resident memory over the run (peak_rss_mb) beside the 1,000-file run
//   Cpp1k/Pass
// The store is filled from extract_file_rows: files, nodes and every call reference as
// "unresolved" (an upper bound of what a build leaves to the pass). Reports calls/s and the edges
// by provenance; the pass / select ratio is printed after the table.
// The stores have a cold build's journal settings: the whole-store pass runs only inside a build.
// QOR_BENCH_LIMIT=<n> takes only the first n JDK files (a quick check in a debug build). Stores
// live under $QOR_BENCH_DIR (default /tmp/qor-heuristics-bench) and are removed at exit.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_inputs.h"
#include "bench_times.h"
#include "callgraph_store/extract.h"
#include "callgraph_store/heuristics.h"
#include "callgraph_store/keys.h"
#include "callgraph_store/node.h"
#include "callgraph_store/schema.h"
#include "db/sqlite.h"
#include "support/data_parallel.h"

namespace {

namespace fs = std::filesystem;
namespace cs = qor::callgraph_store;
using qor::db::Param;

fs::path bench_dir() {
  const char* env = std::getenv("QOR_BENCH_DIR");
  return env ? fs::path(env) : fs::path("/tmp/qor-heuristics-bench");
}

// The whole-store pass runs only inside a cold build, on a build file with these settings
// (install.cpp); a WAL store would time a commit of frames and a checkpoint the build never makes.
constexpr const char* kBuildFilePragmas = "PRAGMA journal_mode=MEMORY; PRAGMA synchronous=OFF;";

void check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what);
}

// The rows a build writes for one file, minus what the pass never reads.
void write_rows(qor::db::Connection& conn, const cs::FileRows& rows) {
  const std::string hash = cs::to_hex(rows.stamp.content_hash);
  const std::string lang = cs::lang_store_name(rows.lang);
  check(conn
            .execute("INSERT OR REPLACE INTO files(path, content_hash, mtime_ns, size, lang, is_dead_code_root, "
                     "is_public_api, surface_fingerprint, indexed_at) VALUES(?1, ?2, 0, ?3, ?4, 0, 0, ?5, 0)",
                     {std::string_view(rows.key), std::string_view(hash), std::int64_t(rows.stamp.size),
                      std::string_view(lang), std::string_view(rows.surface_fingerprint)})
            .has_value(),
        "files row");
  for (const cs::NodeRow& n : rows.nodes) {
    const Param sig = n.signature ? Param(std::string_view(*n.signature)) : Param(nullptr);
    check(conn
              .execute("INSERT OR REPLACE INTO nodes(id, file_path, name, scoped_name, kind, start_line, start_col, "
                       "end_line, end_col, range_ordinal, signature, exported, is_default_export, is_type_like, "
                       "is_callgraph_entry_point, provenance) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, "
                       "?12, ?13, ?14, ?15, 'treesitter+resolver')",
                       {std::string_view(n.id), std::string_view(n.file_path), std::string_view(n.name),
                        std::string_view(n.scoped_name), std::string_view(n.kind), std::int64_t{n.start_line},
                        std::int64_t{n.start_col}, std::int64_t{n.end_line}, std::int64_t{n.end_col},
                        std::int64_t{n.range_ordinal}, sig, std::int64_t{n.exported}, std::int64_t{n.is_default_export},
                        std::int64_t{n.is_type_like}, std::int64_t{n.is_callgraph_entry_point}})
              .has_value(),
          "nodes row");
  }
  for (const cs::RawRef& r : rows.raw_refs) {
    if (r.kind != "call") continue;
    auto opt = [](const std::optional<std::string>& s) { return s ? Param(std::string_view(*s)) : Param(nullptr); };
    const Param full = r.full_ref ? Param(std::string_view(*r.full_ref)) : Param(nullptr);
    check(conn
              .execute("INSERT OR REPLACE INTO refs(ref_id, caller_node, caller_file, kind, short_name, full_ref, "
                       "wildcard, line, byte_start, byte_end, status, provenance) VALUES(?1, ?2, ?3, 'call', ?4, ?5, "
                       "0, ?6, ?7, ?8, 'unresolved', 'treesitter+resolver')",
                       {std::string_view(r.ref_id), opt(r.caller_node), std::string_view(r.caller_file),
                        opt(r.short_name), full, std::int64_t{r.line}, std::int64_t(r.byte_start),
                        std::int64_t(r.byte_end)})
              .has_value(),
          "refs row");
  }
}

struct Store {
  fs::path root;
  fs::path db;
  std::size_t files = 0;
  std::size_t calls = 0;  // rows the selection query returns
  cs::HandedReceiverTypes receiver_types;  // what a build hands the pass from its extraction
};

// Extracts `paths` on all cores and writes their rows into a fresh store in one transaction.
Store build_store(const std::string& name, const fs::path& root, const std::vector<fs::path>& paths) {
  Store s{root, bench_dir() / name / "db" / "store.sqlite"};
  fs::remove_all(s.db.parent_path());
  fs::create_directories(s.db.parent_path());
  auto conn = qor::db::Connection::open(s.db);
  check(conn.has_value(), "open store");
  check(conn->exec_batch(kBuildFilePragmas).has_value(), "pragmas");
  check(conn->exec_batch(cs::kSchemaSql).has_value(), "schema");
  check(conn->exec_batch("BEGIN").has_value(), "begin");
  std::atomic<std::size_t> next{0};
  std::mutex write;
  qor::data_parallel::run_workers([&](std::size_t) {
    for (std::size_t i; (i = next.fetch_add(1)) < paths.size();) {
      auto rows = cs::extract_file_rows(root, paths[i]);
      if (!rows) continue;
      std::lock_guard lock(write);
      write_rows(*conn, *rows);
      s.receiver_types.take(*rows);
      ++s.files;
    }
  });
  check(conn->exec_batch("COMMIT").has_value(), "commit");
  return s;
}

std::vector<fs::path> java_files(const fs::path& root) {
  std::vector<fs::path> out;
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied);
       it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_regular_file() && it->path().extension() == ".java") out.push_back(it->path());
  }
  std::sort(out.begin(), out.end());
  if (const char* limit = std::getenv("QOR_BENCH_LIMIT")) {
    out.resize(std::min<std::size_t>(out.size(), std::strtoull(limit, nullptr, 10)));
  }
  return out;
}

// `n` C++ callers of about 2 KiB, each calling a method through a declared pointer.
std::vector<fs::path> cpp_callers(const fs::path& root, int n) {
  std::vector<fs::path> out;
  fs::create_directories(root / "src");
  std::string body;
  for (int i = 0; i < 40; ++i) body += fmt::format("  int v{0} = compute({0}, \"padding text\") * {0};\n", i);
  std::ofstream(root / "src/widget.cpp") << "class Widget {\n public:\n  void draw() {}\n};\n";
  out.push_back(root / "src/widget.cpp");
  for (int f = 0; f < n; ++f) {
    const fs::path p = root / fmt::format("src/f{}.cpp", f);
    std::ofstream(p) << fmt::format("void run{}() {{\n  Widget* w = make();\n{}  w->draw();\n}}\n", f, body);
    out.push_back(p);
  }
  return out;
}

const Store& store(const std::string& name) {
  static std::map<std::string, Store> built;
  if (auto it = built.find(name); it != built.end()) return it->second;
  Store s;
  if (name == "Jdk") {
    if (auto jdk = qor::bench::jdk_tree()) s = build_store(name, *jdk, java_files(*jdk));
  } else {
    const int n = name == "Cpp10k" ? 10000 : 1000;
    const fs::path root = bench_dir() / name / "project";
    fs::remove_all(bench_dir() / name);
    s = build_store(name, root, cpp_callers(root, n));
  }
  return built.emplace(name, std::move(s)).first->second;
}

qor::db::Connection open(const fs::path& db) {
  auto conn = qor::db::Connection::open(db);
  check(conn.has_value(), "open");
  check(conn->exec_batch(kBuildFilePragmas).has_value(), "pragmas");
  return std::move(*conn);
}

// The same selection text the pass runs, with every column read as the pass reads it.
std::size_t select_only(qor::db::Connection& conn) {
  auto q = conn.prepare(qor::callgraph_store::member_call_selection_sql());
  check(q.has_value(), "prepare select");
  std::size_t rows = 0;
  while (q->step().value_or(false)) {
    for (int c : {0, 1, 2, 3, 4, 5, 6, 8}) benchmark::DoNotOptimize(q->text(c));
    benchmark::DoNotOptimize(q->int64(7));
    ++rows;
  }
  return rows;
}

// The copy's gigabyte written back now rather than by the kernel during the timed run.
void flush_to_disk(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  check(fd >= 0 && ::fsync(fd) == 0, "flush " + file.string());
  ::close(fd);
}

void delete_heuristic_edges(qor::db::Connection& conn) {
  check(conn.exec_batch("DELETE FROM edges WHERE provenance IN ('type_match', 'name_match')").has_value(), "delete");
}

std::map<std::string, double> edges_by_provenance(qor::db::Connection& conn) {
  std::map<std::string, double> out;
  auto q = conn.prepare("SELECT provenance, count(*) FROM edges GROUP BY provenance");
  check(q.has_value(), "count edges");
  while (q->step().value_or(false)) out[q->text(0).value().value_or("")] = static_cast<double>(**q->int64(1));
  return out;
}

// Peak resident memory since the last reset, in MiB (Linux's VmHWM; writing 5 to clear_refs
// restarts it from the current size).
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }
double peak_rss_mb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  }
  return 0;
}

void Select(benchmark::State& state, const std::string& name) {
  const Store& s = store(name);
  if (s.files == 0) return state.SkipWithError(("no corpus for " + name).c_str());
  auto conn = open(s.db);
  delete_heuristic_edges(conn);
  std::size_t rows = 0;
  for (auto _ : state) rows = select_only(conn);
  state.counters["calls"] = static_cast<double>(rows);
  state.counters["calls/s"] = benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsIterationInvariantRate);
}

void Pass(benchmark::State& state, const std::string& name, bool handed) {
  const Store& s = store(name);
  if (s.files == 0) return state.SkipWithError(("no corpus for " + name).c_str());
  // Each run starts from a copy of the store as built, so its edges go to fresh pages at the end of
  // the file as in a build, not to the free pages of the last run's edges (which the journal would
  // first have to copy).
  const fs::path copy = s.db.parent_path() / "pass.sqlite";
  std::optional<qor::db::Connection> conn;
  std::uint64_t edges = 0;
  std::size_t calls = 0;
  double peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    conn.reset();
    fs::copy_file(s.db, copy, fs::copy_options::overwrite_existing);
    flush_to_disk(copy);
    conn.emplace(open(copy));
    delete_heuristic_edges(*conn);
    calls = select_only(*conn);
    reset_peak_rss();
    state.ResumeTiming();
    // Both callers run the pass inside their own transaction; outside one every edge would be a
    // commit of its own.
    check(conn->exec_batch("BEGIN").has_value(), "begin");
    auto n = cs::resolve_refs_heuristically(*conn, s.root, std::nullopt, handed ? &s.receiver_types : nullptr);
    check(n.has_value(), n ? "" : n.error().message());
    check(conn->exec_batch("COMMIT").has_value(), "commit");
    edges = *n;
    peak = std::max(peak, peak_rss_mb());
  }
  if (conn) {
    for (const auto& [provenance, count] : edges_by_provenance(*conn)) state.counters["edges_" + provenance] = count;
  }
  conn.reset();
  fs::remove(copy);
  state.counters["edges"] = static_cast<double>(edges);
  state.counters["files"] = static_cast<double>(s.files);
  state.counters["calls/s"] = benchmark::Counter(static_cast<double>(calls), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["peak_rss_mb"] = peak;
}

}  // namespace

int main(int argc, char** argv) {
  for (const char* name : {"Jdk", "Cpp1k", "Cpp10k"}) {
    const std::string n = name;
    if (n == "Jdk") {
      benchmark::RegisterBenchmark("Jdk/Select", [n](benchmark::State& s) { Select(s, n); })
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime()
          ->Iterations(3);
    }
    benchmark::RegisterBenchmark((n + "/Pass").c_str(), [n](benchmark::State& s) { Pass(s, n, true); })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(3);
    benchmark::RegisterBenchmark((n + "/PassReadingFiles").c_str(), [n](benchmark::State& s) { Pass(s, n, false); })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(1);
  }
  benchmark::Initialize(&argc, argv);
  qor::bench::TimesReporter reporter;
  int rc = 0;
  try {
    benchmark::RunSpecifiedBenchmarks(&reporter);
  } catch (const std::exception& e) {
    std::cerr << "heuristics bench: " << e.what() << "\n";
    rc = 1;
  }
  auto& t = reporter.times;
  if (t.count("Jdk/Select") && t.count("Jdk/Pass") && t["Jdk/Select"] > 0) {
    std::cout << "Jdk: pass / selection query = " << t["Jdk/Pass"] / t["Jdk/Select"] << " (goal: at most 3)\n";
  }
  std::error_code ec;
  fs::remove_all(bench_dir(), ec);
  return rc;
}
