// What validation "full" costs an edit, beside what the checker itself costs:
//   FullCheck/TscSmall      run_full_check on a small broken TypeScript project (tsc, whole project):
//                           the time "full" adds over "syntax", which runs no checker at all
//   Direct/TscSmall         the same tsc command run directly: the peer; ours/direct is the overhead
//                           of lookup, start, the 50 ms poll and parsing
//   FullCheck/TscLarge      run_full_check on a generated project whose tsc output passes the 16 MiB
//                           capture cap (about 200,000 errors in one file)
//   Parse16MiB/<format>     parsing 16 MiB of checker output: tsc's real capture from the large run,
//                           and generated pyright, cargo, staticcheck and biome documents of that size
//   Summary                 prints the ratios: parse time as a percentage of the large tsc run
// Needs the pinned tools (scripts/bootstrap) in tools/node_modules.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>

#include "format/checker.h"
#include "format/checker_output.h"
#include "format/tool.h"
#include "support/process.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
// Taken from the runner's own constant, so the generated documents keep the size of a full capture
// if that cap changes.
constexpr std::size_t kCap = qor::format::kToolOutputCap;

// mkdtemp replaces the trailing XXXXXX in place, so it needs a writable string and a name that
// ends in those six letters. canonical then resolves links in the temporary path, giving later
// paths one spelling.
fs::path make_temp(const char* name) {
  std::string tmpl = (fs::temp_directory_path() / name).string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  return fs::canonical(tmpl);
}

// Both projects live as long as this object. The tsc check comes before the first make_temp, so a
// checkout without the tools throws before any directory exists.
struct Projects {
  fs::path small, large, large_file;
  Projects() {
    const fs::path src = QOR_SOURCE_DIR;
    const fs::path modules = src / "tools/node_modules";
    if (!fs::exists(modules / ".bin/tsc")) throw std::runtime_error("run scripts/bootstrap: no tools/node_modules/.bin/tsc");
    small = make_temp("qor-checker-bench-small-XXXXXX");
    fs::copy(src / "tests/fixtures/checkers/projects/ts", small, fs::copy_options::recursive);
    // Linked rather than copied: the project finds the pinned tsc under its own root at no copying
    // cost.
    fs::create_directory_symlink(modules, small / "node_modules");

    large = make_temp("qor-checker-bench-large-XXXXXX");
    // Only the configuration comes from the fixture; its broken sources stay out, leaving big.ts
    // as the source of the errors.
    fs::copy(src / "tests/fixtures/checkers/projects/ts/tsconfig.json", large / "tsconfig.json");
    fs::create_directory_symlink(modules, large / "node_modules");
    fs::create_directories(large / "src");
    large_file = large / "src/big.ts";
    std::ofstream out(large_file);
    // Each line assigns a string to a number, as in const v7: number = "s7"; and the distinct
    // names avoid redeclaration errors. Passing 16 MiB with 200,000 errors takes about 84 bytes of
    // output per error, so fewer lines could leave the capture below the cap.
    for (int i = 0; i < 200000; ++i) out << "const v" << i << ": number = \"s" << i << "\";\n";
  }
  ~Projects() {
    // The error_code overloads keep a failed removal from throwing out of a destructor. remove_all
    // deletes the node_modules links themselves and does not follow them, so the shared tools
    // stay.
    std::error_code ec;
    fs::remove_all(small, ec);
    fs::remove_all(large, ec);
  }
};

// Built on first use, so a failed setup throws from the benchmark that asked for it and not before
// main.
Projects& projects() {
  static Projects p;
  return p;
}

qor::config::Config config_for(const fs::path& root) {
  qor::config::Config cfg;
  cfg.project_root = root;
  // The same 600 seconds that the direct runner call in BM_FullCheckTscLarge gets.
  cfg.checker_timeout_secs = 600;
  return cfg;
}

// Mean seconds per iteration of each benchmark, for the summary.
std::map<std::string, double>& means() {
  static std::map<std::string, double> m;
  return m;
}

// Times only body, with its own clock, and stores the mean under key for BM_Summary, which looks
// it up by the same string.
template <class F>
void timed(benchmark::State& state, const std::string& key, F&& body) {
  double total = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    body();
    total += std::chrono::duration<double>(Clock::now() - t0).count();
  }
  // Assigned, not added: under MinTime the library may call a benchmark several times with growing
  // iteration counts, and the last call's mean is the one kept.
  means()[key] = total / static_cast<double>(state.iterations());
}

void BM_FullCheckTscSmall(benchmark::State& state) {
  auto& p = projects();
  auto cfg = config_for(p.small);
  timed(state, "full_small", [&] {
    auto r = qor::format::run_full_check(p.small / "src/broken.ts", cfg);
    // Guards the timing: a check that found nothing, or something else, would give a figure for
    // different work.
    if (r.validation_errors.size() != 2) state.SkipWithError("unexpected findings");
  });
}

// With no file arguments tsc looks for tsconfig.json from the working directory, so cwd is what
// selects the project.
void BM_DirectTscSmall(benchmark::State& state) {
  auto& p = projects();
  qor::process::Options o;
  o.cwd = p.small;
  timed(state, "direct_small", [&] {
    auto r = qor::process::run((p.small / "node_modules/.bin/tsc").string(), {"--noEmit", "--pretty", "false"}, o);
    benchmark::DoNotOptimize(r);
  });
}

// Empty until BM_FullCheckTscLarge has run; BM_Parse16MiBTsc reads it afterwards.
std::string& large_tsc_stdout() {
  static std::string s;
  return s;
}

void BM_FullCheckTscLarge(benchmark::State& state) {
  auto& p = projects();
  auto cfg = config_for(p.large);
  timed(state, "full_large", [&] {
    auto r = qor::format::run_full_check(p.large_file, cfg);
    state.counters["findings"] = static_cast<double>(r.validation_errors.size());
  });
  // The same run through the runner alone, for the capped output the parse benchmark reads.
  auto proc = qor::format::spawn_tool((p.large / "node_modules/.bin/tsc").string(), {"--noEmit", "--pretty", "false"},
                                      p.large);
  if (!proc) throw std::runtime_error("tsc did not start");
  auto out = qor::format::run_with_timeout(std::move(*proc), "tsc", 600);
  if (!out) throw std::runtime_error("tsc run failed");
  // Filled outside timed, so this second tsc run does not count in full_large.
  large_tsc_stdout() = std::move(out->stdout_text);
}

// Generated documents of about 16 MiB in each JSON shape.
std::string repeat_to_cap(const std::string& head, const std::string& item, const std::string& sep,
                          const std::string& tail) {
  std::string s = head;
  s.reserve(kCap + item.size());
  bool first = true;
  // Only whole items are added, and the tail always fits. The sum omits the separator, but the
  // strict comparison leaves room for its one byte. With a cap of 100, head 10, item 20, separator
  // 1 and tail 2, s grows 10, 30, 51, 72, 93 and the result is 95 bytes.
  while (s.size() + item.size() + tail.size() < kCap) {
    if (!first) s += sep;
    s += item;
    first = false;
  }
  return s + tail;
}

// Built once on first use; callers fetch their document before timing starts, so generation is not
// measured.
const std::map<std::string, std::string>& documents() {
  static const std::map<std::string, std::string> docs = [] {
    std::map<std::string, std::string> d;
    d["pyright"] = repeat_to_cap(
        "{\"version\":\"1\",\"generalDiagnostics\":[",
        R"({"file":"/p/src/a.py","severity":"error","message":"Type \"int\" is not assignable to declared type \"str\"","range":{"start":{"line":4,"character":20},"end":{"line":4,"character":23}},"rule":"reportAssignmentType"})",
        ",", "]}");
    // One JSON object per line with no enclosing array, hence the empty head and newline
    // separator, unlike pyright's single object.
    d["cargo"] = repeat_to_cap(
        "",
        R"({"reason":"compiler-message","package_id":"x","message":{"rendered":"error[E0308]: mismatched types","children":[],"level":"error","message":"mismatched types","spans":[{"byte_end":46,"byte_start":45,"column_end":22,"column_start":21,"file_name":"src/main.rs","is_primary":true,"line_end":2,"line_start":2}]}})",
        "\n", "\n");
    d["staticcheck"] = repeat_to_cap(
        "",
        R"({"code":"SA5009","severity":"error","location":{"file":"/p/main.go","line":7,"column":13},"end":{"file":"/p/main.go","line":7,"column":25},"message":"Printf format %d has arg #1 of wrong type string"})",
        "\n", "\n");
    d["biome"] = repeat_to_cap(
        "{\"diagnostics\":[",
        R"({"category":"lint/suspicious/noDoubleEquals","severity":"error","description":"Using == may be unsafe.","location":{"path":{"file":"a.js"},"span":null}})",
        ",", "]}");
    return d;
  }();
  return docs;
}

// The edited file passed to the parser for each format. The cargo and biome documents name it by a
// relative path, the other two by this exact path. Keys must match documents(), since at() throws
// on a missing one.
const std::map<std::string, std::string> kEdited = {
    {"pyright", "/p/src/a.py"}, {"cargo", "/p/src/main.rs"}, {"staticcheck", "/p/main.go"}, {"biome", "/p/a.js"}};

// Needs BM_FullCheckTscLarge earlier in the same process; if a filter leaves that out, this parses
// an empty string.
void BM_Parse16MiBTsc(benchmark::State& state) {
  const std::string& out = large_tsc_stdout();
  const std::string edited = projects().large_file.string();
  timed(state, "parse_tsc", [&] { benchmark::DoNotOptimize(qor::format::parse_checker_output(out, "", edited, "tsc")); });
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}

void BM_Parse16MiBJson(benchmark::State& state, const std::string& format) {
  const std::string& doc = documents().at(format);
  const std::string& edited = kEdited.at(format);
  timed(state, "parse_" + format,
        [&] { benchmark::DoNotOptimize(qor::format::parse_checker_output(doc, "", edited, format)); });
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}

void BM_Summary(benchmark::State& state) {
  // The empty loop satisfies the library, which expects the state to be iterated; this benchmark's
  // own time means nothing.
  for (auto _ : state) {
  }
  // Indexing inserts 0 for a benchmark that did not run, so the ratios mean something only after a
  // full, unfiltered run.
  auto& m = means();
  std::fprintf(stderr, "\nfull validation (tsc, small project): adds %.0f ms over syntax; direct tsc %.0f ms; "
               "ours/direct %.2f\n",
               m["full_small"] * 1e3, m["direct_small"] * 1e3, m["full_small"] / m["direct_small"]);
  std::fprintf(stderr, "tsc run with 16 MiB of output: %.2f s\n", m["full_large"]);
  for (const char* f : {"tsc", "pyright", "cargo", "staticcheck", "biome"}) {
    double parse = m[std::string("parse_") + f];
    // Every format is set against the same large tsc run: a parse of 0.05 s beside a run of 10 s
    // prints 50.0 ms and 0.50%.
    std::fprintf(stderr, "parse 16 MiB %-11s %7.1f ms = %5.2f%% of that tsc run\n", f, parse * 1e3,
                 100.0 * parse / m["full_large"]);
    state.counters[std::string(f) + "_pct"] = 100.0 * parse / m["full_large"];
  }
  state.counters["ours_over_direct"] = m["full_small"] / m["direct_small"];
}

// Real time, because the work happens in a child process whose CPU time the benchmark thread's
// clock does not count.
BENCHMARK(BM_FullCheckTscSmall)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DirectTscSmall)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
// Registration order matters here: this run supplies the text for the tsc parse below.
BENCHMARK(BM_FullCheckTscLarge)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Parse16MiBTsc)->Unit(benchmark::kMillisecond)->MinTime(1.0);
// The second argument only names the case in the report; the string is the format passed to the
// function and used as lookup key.
BENCHMARK_CAPTURE(BM_Parse16MiBJson, pyright, std::string("pyright"))->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK_CAPTURE(BM_Parse16MiBJson, cargo, std::string("cargo"))->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK_CAPTURE(BM_Parse16MiBJson, staticcheck, std::string("staticcheck"))->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK_CAPTURE(BM_Parse16MiBJson, biome, std::string("biome"))->Unit(benchmark::kMillisecond)->MinTime(1.0);
// Registered last because it reads the means the others leave behind.
BENCHMARK(BM_Summary)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
