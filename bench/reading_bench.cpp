// The reading commands on generated inputs, beside the classic tools in the same run.
//   ReadWindowNearEnd1GB   `read` of lines N-49..N of a 1 GB file (every line is counted and checked)
//   SedWindowNearEnd1GB    `sed -n 'S,Ep'` over the same file (a child process, output to /dev/null)
//   Outline5000Lines/cold  `outline` of a 5,000-line TypeScript file, symbol and tree caches empty
//   Outline5000Lines/warm  the same with the caches warm
//   OutlineDir10k/cold     `outline` directory mode over a tree of 10,000 TypeScript files, caches empty
//   OutlineDir10k/warm     the same with the caches warm
//   FilesModeDir10k/cold   `outline` files mode over that tree, caches empty; /warm with them warm
//   CtagsDir10k            `ctags -R` over that tree
// The inputs live under $QOR_BENCH_DIR (default /tmp/qor-reading-bench) and are made once.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "bridge/dispatch.h"
#include "context/context.h"
#include "reading/read_file.h"
#include "bench_inputs.h"
#include "bench_times.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

fs::path bench_dir() {
  const char* env = std::getenv("QOR_BENCH_DIR");
  return env ? fs::path(env) : fs::path("/tmp/qor-reading-bench");
}

constexpr std::uint64_t kBigBytes = 1ull << 30;
constexpr std::size_t kLineBytes = 80;  // 79 characters and a line feed

const fs::path& big_file() {
  static const fs::path p = [] {
    fs::path path = bench_dir() / "big.txt";
    std::error_code ec;
    if (fs::file_size(path, ec) == kBigBytes) return path;
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::string block;
    for (int i = 0; i < 4096; ++i) {
      std::string line = "line " + std::to_string(i) + " lorem ipsum dolor sit amet, consectetur adipiscing elit";
      line.resize(kLineBytes - 1, '.');
      block += line + "\n";
    }
    for (std::uint64_t written = 0; written < kBigBytes; written += block.size()) out.write(block.data(), block.size());
    return path;
  }();
  return p;
}

using qor::bench::ts_source;

const fs::path& file_5000() {
  static const fs::path p = [] {
    fs::path path = bench_dir() / "outline5000.ts";
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << ts_source(5000);
    return path;
  }();
  return p;
}

const fs::path& tree_10k() {
  static const fs::path p = [] {
    fs::path root = bench_dir() / "tree10k";
    if (fs::exists(root / "done")) return root;
    fs::remove_all(root);
    const std::string body = ts_source(40);
    for (int d = 0; d < 100; ++d) {
      fs::path dir = root / ("pkg" + std::to_string(d)) / "src";
      fs::create_directories(dir);
      for (int f = 0; f < 100; ++f) std::ofstream(dir / ("m" + std::to_string(f) + ".ts")) << body;
    }
    std::ofstream(root / "done") << "";
    return root;
  }();
  return p;
}

int run_quiet(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int status = -1;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) waitpid(pid, &status, 0);
  posix_spawn_file_actions_destroy(&actions);
  return status;
}

constexpr std::uint32_t kBigLines = kBigBytes / kLineBytes;  // the file ends with a partial line

void ReadWindowNearEnd1GB(benchmark::State& state) {
  const auto& path = big_file();
  for (auto _ : state) {
    auto r = qor::reading::read_line_range(path, kBigBytes, kBigLines - 49, kBigLines, 2000);
    const auto* page = r ? std::get_if<qor::reading::TextPage>(&*r) : nullptr;
    if (!page || page->lines_read != 50) state.SkipWithError("unexpected read answer");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBigBytes));
}
BENCHMARK(ReadWindowNearEnd1GB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void SedWindowNearEnd1GB(benchmark::State& state) {
  const auto& path = big_file();
  const std::string range = std::to_string(kBigLines - 49) + "," + std::to_string(kBigLines) + "p";
  for (auto _ : state) run_quiet({"sed", "-n", range, path.string()});
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBigBytes));
}
BENCHMARK(SedWindowNearEnd1GB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

qor::protocol::RawRequest outline_request(nlohmann::json params) {
  qor::protocol::RawRequest req;
  req.id = "b";
  req.command = "outline";
  req.params = std::move(params);
  return req;
}

// Empties the symbol cache and the context's tree cache.
void make_cold(qor::context::AppContext& ctx) {
  ctx.clear_symbol_cache();
  ctx.parser = qor::parser::FileParser(ctx.symbol_cache);
}

void run_outline(benchmark::State& state, const nlohmann::json& params) {
  qor::context::AppContext ctx;
  const bool cold = state.range(0) == 0;
  const auto req = outline_request(params);
  qor::bridge::dispatch(req, ctx);  // warms the caches
  for (auto _ : state) {
    if (cold) {
      state.PauseTiming();
      make_cold(ctx);
      state.ResumeTiming();
    }
    auto r = qor::bridge::dispatch(req, ctx);
    if (!r.is_success) state.SkipWithError("outline failed");
    benchmark::DoNotOptimize(r);
  }
}

void Outline5000Lines(benchmark::State& state) { run_outline(state, {{"file", file_5000().string()}}); }
BENCHMARK(Outline5000Lines)->ArgName("warm")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void OutlineDir10k(benchmark::State& state) { run_outline(state, {{"directory", tree_10k().string()}}); }
BENCHMARK(OutlineDir10k)->ArgName("warm")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void FilesModeDir10k(benchmark::State& state) {
  run_outline(state, {{"files", true}, {"directory", tree_10k().string()}});
}
BENCHMARK(FilesModeDir10k)->ArgName("warm")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void CtagsDir10k(benchmark::State& state) {
  const auto out = bench_dir() / "tags";
  for (auto _ : state) run_quiet({"ctags", "-R", "-f", out.string(), tree_10k().string()});
}
BENCHMARK(CtagsDir10k)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  qor::bench::TimesReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto& t = reporter.times;
  auto ratio = [&](const char* a, const char* b) {
    if (t.count(a) && t.count(b) && t[b] > 0) std::printf("%-34s / %-28s = %.2f\n", a, b, t[a] / t[b]);
  };
  std::printf("\nratios (below 1: qor is faster)\n");
  ratio("ReadWindowNearEnd1GB/min_time:3.000/real_time", "SedWindowNearEnd1GB/min_time:3.000/real_time");
  ratio("OutlineDir10k/warm:0/real_time", "CtagsDir10k/real_time");
  ratio("OutlineDir10k/warm:1/real_time", "CtagsDir10k/real_time");
  ratio("FilesModeDir10k/warm:0/real_time", "CtagsDir10k/real_time");
  ratio("FilesModeDir10k/warm:1/real_time", "CtagsDir10k/real_time");
  benchmark::Shutdown();
}
