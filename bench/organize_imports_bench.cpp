// organize_imports round trips (formatting off, syntax validation on) on a Python file of 1,000
// import lines and on a Rust file of 1,000 `use` lines, each with little code beside them, against
// the peers on the same files in the same run: `isort` for Python, `rustfmt` (which formats the
// whole file, so the rest of it is kept small) for Rust; and on a C file of 500 includes against
// `clang-format` sorting them (SortIncludes, IncludeBlocks Regroup: system and quoted includes in
// groups, as organize_imports makes them). Every iteration starts from the shuffled file, so each
// run does the full work.
//   OrganizeImportsPy / IsortPy
//   OrganizeImportsRs / RustfmtRs
//   OrganizeImportsC / ClangFormatC
// After the table: the ratios qor / peer (goal: below 1, faster than both).
// Inputs live under $QOR_BENCH_DIR (default /tmp/qor-organize-bench) and are made once per run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_context.h"
#include "bench_times.h"
#include "support/process.h"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kImportLines = 1000;

fs::path bench_dir() {
  const char* env = std::getenv("QOR_BENCH_DIR");
  return env ? fs::path(env) : fs::path("/tmp/qor-organize-bench");
}
fs::path project() { return bench_dir() / "proj"; }

// The lines in a fixed pseudo-random order, so that both tools have real sorting to do.
std::vector<std::string> shuffled(std::vector<std::string> lines) {
  std::uint64_t state = 0x9e3779b97f4a7c15ull;
  for (std::size_t i = lines.size(); i > 1; --i) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    std::swap(lines[i - 1], lines[(state >> 33) % i]);
  }
  return lines;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// Standard-library, third-party and relative imports, plain and from-imports, a few copies.
std::string py_source() {
  static const char* stdlib[] = {"os", "sys", "json", "re", "typing", "collections", "itertools", "functools",
                                 "pathlib", "subprocess"};
  std::vector<std::string> lines;
  for (std::size_t i = 0; lines.size() < kImportLines; ++i) {
    switch (i % 5) {
      case 0: lines.push_back("import " + std::string(stdlib[i % 10]) + ".sub" + std::to_string(i)); break;
      case 1: lines.push_back("import vendor" + std::to_string(i) + ".api"); break;
      case 2: lines.push_back("from pkg" + std::to_string(i % 97) + " import b" + std::to_string(i) + ", a"); break;
      case 3: lines.push_back("from .local" + std::to_string(i) + " import thing"); break;
      default: lines.push_back("import vendor" + std::to_string(i - 3) + ".api"); break;
    }
  }
  return "\"\"\"Generated.\"\"\"\n" + joined(shuffled(lines)) + "\n\ndef main():\n    return 0\n";
}

// std, external and crate-local paths, several per prefix so the merge has work to do.
std::string rs_source() {
  std::vector<std::string> lines;
  for (std::size_t i = 0; lines.size() < kImportLines; ++i) {
    switch (i % 4) {
      case 0: lines.push_back("use std::m" + std::to_string(i % 40) + "::Item" + std::to_string(i) + ";"); break;
      case 1: lines.push_back("use dep" + std::to_string(i % 60) + "::api::{B" + std::to_string(i) + ", A};"); break;
      case 2: lines.push_back("use crate::module" + std::to_string(i % 80) + "::Thing" + std::to_string(i) + ";"); break;
      default: lines.push_back("pub use super::s" + std::to_string(i) + ";"); break;
    }
  }
  return joined(shuffled(lines)) + "\npub fn main() {}\n";
}

// System and quoted includes in a fixed shuffle, then a little code.
std::string c_source() {
  std::vector<std::string> lines;
  for (std::size_t i = 0; lines.size() < 500; ++i) {
    lines.push_back(i % 2 == 0 ? "#include <sys" + std::to_string(i) + "/api.h>"
                               : "#include \"local/mod" + std::to_string(i) + ".h\"");
  }
  return joined(shuffled(lines)) + "\nint main(void) { return 0; }\n";
}

void organize(benchmark::State& state, const char* file, const std::string& text) {
  qor::bench::write_file(project() / file, text);
  qor::bench::ConfiguredContext c(project(), bench_dir() / "store");
  for (auto _ : state) {
    state.PauseTiming();
    qor::bench::write_file(project() / file, text);
    state.ResumeTiming();
    auto r = qor::bridge::dispatch(qor::bench::request("organize_imports", {{"file", file}}), c.ctx);
    if (!r.is_success) state.SkipWithError("organize_imports failed");
  }
}

void peer(benchmark::State& state, const char* file, const std::string& text, const std::string& tool,
          std::vector<std::string> args) {
  const std::string path = (project() / file).string();
  args.push_back(path);
  for (auto _ : state) {
    state.PauseTiming();
    qor::bench::write_file(project() / file, text);
    state.ResumeTiming();
    auto r = qor::process::run(tool, args);
    if (!r || !r->success()) state.SkipWithError((tool + " failed (apt " + tool + ": scripts/bootstrap)").c_str());
  }
}

void OrganizeImportsPy(benchmark::State& state) { organize(state, "big.py", py_source()); }
BENCHMARK(OrganizeImportsPy)->Unit(benchmark::kMillisecond)->UseRealTime();

void IsortPy(benchmark::State& state) { peer(state, "big.py", py_source(), "isort", {"--quiet"}); }
BENCHMARK(IsortPy)->Unit(benchmark::kMillisecond)->UseRealTime();

void OrganizeImportsRs(benchmark::State& state) { organize(state, "big.rs", rs_source()); }
BENCHMARK(OrganizeImportsRs)->Unit(benchmark::kMillisecond)->UseRealTime();

void RustfmtRs(benchmark::State& state) { peer(state, "big.rs", rs_source(), "rustfmt", {"--edition", "2021"}); }
BENCHMARK(RustfmtRs)->Unit(benchmark::kMillisecond)->UseRealTime();

void OrganizeImportsC(benchmark::State& state) { organize(state, "big.c", c_source()); }
BENCHMARK(OrganizeImportsC)->Unit(benchmark::kMillisecond)->UseRealTime();

void ClangFormatC(benchmark::State& state) {
  peer(state, "big.c", c_source(), "clang-format",
       {"-i", "--style={BasedOnStyle: LLVM, SortIncludes: CaseSensitive, IncludeBlocks: Regroup}"});
}
BENCHMARK(ClangFormatC)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  qor::bench::TimesReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto& t = reporter.times;
  auto ratio = [&](const char* ours, const char* other) {
    if (t.count(ours) && t.count(other) && t[other] > 0)
      std::printf("%s / %s = %.2f (goal: below 1)\n", ours, other, t[ours] / t[other]);
  };
  std::printf("\n");
  ratio("OrganizeImportsPy", "IsortPy");
  ratio("OrganizeImportsRs", "RustfmtRs");
  ratio("OrganizeImportsC", "ClangFormatC");
  fs::remove_all(bench_dir());
  return 0;
}
