// add_import and remove_import round trips on 5,000-line TypeScript and Python files (formatting
// off, syntax validation on), beside edit_match round trips on the same files in the same run, and
// `isort --add-import` (the peer) on the Python file.
//   AddRemoveImportTs / AddRemoveImportPy   one add_import and one remove_import of the same name
//   EditMatchTs / EditMatchPy               two edit_match round trips (a change and its reverse)
//   AddImportPy                             one add_import (the file reset between iterations)
//   IsortAddImportPy                        `isort --add-import` on the same file, reset likewise
// After the table: the ratios add+remove / edit_match (goal: at most 1.2) and add_import / isort.
// Inputs live under $QOR_BENCH_DIR (default /tmp/qor-import-bench) and are made once per run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench_context.h"
#include "bench_inputs.h"
#include "bench_times.h"
#include "support/process.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using qor::bench::request;
constexpr auto write = qor::bench::write_file;

fs::path bench_dir() {
  const char* env = std::getenv("QOR_BENCH_DIR");
  return env ? fs::path(env) : fs::path("/tmp/qor-import-bench");
}
fs::path project() { return bench_dir() / "proj"; }

// About `lines` lines of Python below a block of imports.
std::string py_source(std::size_t lines) {
  std::string s = "\"\"\"Generated.\"\"\"\nimport os\nimport sys\nfrom typing import Dict, List, Optional\n\n";
  std::size_t n = 5;
  for (std::size_t i = 0; n < lines; ++i) {
    s += "class C" + std::to_string(i) + ":\n    value = " + std::to_string(i) + "\n\n";
    s += "    def get(self, x: int) -> int:\n        return x + self.value\n\n\n";
    n += 7;
  }
  return s;
}

std::string ts_file_source() {
  return "import { readFileSync } from 'fs';\nimport { join } from 'path';\n\n" + qor::bench::ts_source(5000);
}

// The two files, written anew, and a context configured over them.
struct Configured : qor::bench::ConfiguredContext {
  Configured() : ConfiguredContext((write_inputs(), project()), bench_dir() / "store") {}
  static void write_inputs() {
    write(project() / "big.ts", ts_file_source());
    write(project() / "big.py", py_source(5000));
  }
};

void add_remove(benchmark::State& state, const char* file, json add, json remove) {
  Configured c;
  add["file"] = file;
  remove["file"] = file;
  for (auto _ : state) {
    auto a = qor::bridge::dispatch(request("add_import", add), c.ctx);
    auto r = qor::bridge::dispatch(request("remove_import", remove), c.ctx);
    if (!a.is_success || !r.is_success || a.data.value("added", false) != true ||
        r.data.value("removed", false) != true)
      state.SkipWithError("add or remove failed");
  }
}

void edit_match_twice(benchmark::State& state, const char* file, const char* from, const char* to) {
  Configured c;
  for (auto _ : state) {
    auto a = qor::bridge::dispatch(
        request("edit_match", {{"file", file}, {"match", from}, {"replacement", to}}), c.ctx);
    auto b = qor::bridge::dispatch(
        request("edit_match", {{"file", file}, {"match", to}, {"replacement", from}}), c.ctx);
    if (!a.is_success || !b.is_success) state.SkipWithError("edit_match failed");
  }
}

void AddRemoveImportTs(benchmark::State& state) {
  add_remove(state, "big.ts", {{"module", "./util"}, {"names", {"helper"}}}, {{"module", "./util"}, {"name", "helper"}});
}
BENCHMARK(AddRemoveImportTs)->Unit(benchmark::kMillisecond)->UseRealTime();

void EditMatchTs(benchmark::State& state) { edit_match_twice(state, "big.ts", "value = 300;", "value = -300;"); }
BENCHMARK(EditMatchTs)->Unit(benchmark::kMillisecond)->UseRealTime();

void AddRemoveImportPy(benchmark::State& state) {
  add_remove(state, "big.py", {{"module", "zlib"}}, {{"module", "zlib"}});
}
BENCHMARK(AddRemoveImportPy)->Unit(benchmark::kMillisecond)->UseRealTime();

void EditMatchPy(benchmark::State& state) { edit_match_twice(state, "big.py", "value = 300\n", "value = -300\n"); }
BENCHMARK(EditMatchPy)->Unit(benchmark::kMillisecond)->UseRealTime();

void AddImportPy(benchmark::State& state) {
  Configured c;
  const std::string text = py_source(5000);
  for (auto _ : state) {
    state.PauseTiming();
    write(project() / "big.py", text);
    state.ResumeTiming();
    auto a = qor::bridge::dispatch(request("add_import", {{"file", "big.py"}, {"module", "zlib"}}), c.ctx);
    if (!a.is_success || a.data.value("added", false) != true) state.SkipWithError("add_import failed");
  }
}
BENCHMARK(AddImportPy)->Unit(benchmark::kMillisecond)->UseRealTime();

void IsortAddImportPy(benchmark::State& state) {
  const std::string text = py_source(5000);
  const std::string path = (project() / "big.py").string();
  for (auto _ : state) {
    state.PauseTiming();
    write(project() / "big.py", text);
    state.ResumeTiming();
    auto r = qor::process::run("isort", {"--add-import", "import zlib", path});
    if (!r || !r->success()) state.SkipWithError("isort failed (apt isort: scripts/bootstrap)");
  }
}
BENCHMARK(IsortAddImportPy)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  qor::bench::TimesReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto& t = reporter.times;
  auto ratio = [&](const char* ours, const char* peer, const char* goal) {
    if (t.count(ours) && t.count(peer) && t[peer] > 0)
      std::printf("%s / %s = %.2f%s\n", ours, peer, t[ours] / t[peer], goal);
  };
  std::printf("\n");
  ratio("AddRemoveImportTs", "EditMatchTs", " (goal: at most 1.2)");
  ratio("AddRemoveImportPy", "EditMatchPy", " (goal: at most 1.2)");
  ratio("AddImportPy", "IsortAddImportPy", " (isort --add-import)");
  return 0;
}
