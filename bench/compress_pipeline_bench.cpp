// The output compression pipeline on large outputs, each beside a shell pipeline that does the same
// work on the same bytes in the same iterations (counters ours_ms, peer_ms, ratio = ours / peer):
// - the make filter on 10 MiB of real GNU make output (a top-level make with sub-makes, repeated),
//   beside grep -v -E of its six strip patterns | cut -c1-500 | tail -n 80;
// - the generic fallback on 10 MiB of output with runs of repeated lines, beside uniq.
// And every built-in filter over a 10,000-line output of its own kind of line: counter max_ms, the
// slowest filter's time per output.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "bench_peer.h"
#include "compress/filters/builtin_filters.h"
#include "compress/pipeline.h"
#include "support/process.h"

namespace {

namespace fs = std::filesystem;
using qor::bench::Clock;
using qor::compress::CompressionPipeline;

constexpr std::size_t kTenMiB = 10u << 20;

// A scratch directory removed with the object.
class Scratch {
 public:
  Scratch() : path_(fs::temp_directory_path() / ("qor-compress-bench-" + std::to_string(::getpid()))) {
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~Scratch() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void write_file(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// What a real make prints for a project of 20 sub-directories of 50 objects each, every recipe a
// no-op whose command make still echoes.
std::string real_make_output(const fs::path& dir) {
  std::string top = "all:\n";
  for (int d = 0; d < 20; ++d) {
    top += fmt::format("\t$(MAKE) -C lib{:02}\n", d);
    std::string sub = "all:";
    for (int o = 0; o < 50; ++o) sub += fmt::format(" obj{:02}.o", o);
    sub += "\n%.o:\n\t: gcc -O2 -Wall -Iinclude -c src/lib" + std::to_string(d) + "/$*.c -o build/$@\n";
    write_file(dir / fmt::format("lib{:02}/Makefile", d), sub);
  }
  write_file(dir / "Makefile", top);
  qor::process::Options o;
  o.cwd = dir;
  auto r = qor::process::run("/bin/sh", {"-c", "make 2>&1"}, o);
  return r ? r->out : std::string();
}

std::string repeat_to(const std::string& unit, std::size_t size) {
  std::string out;
  out.reserve(size + unit.size());
  while (out.size() < size) out += unit;
  return out;
}

struct Setup {
  std::shared_ptr<std::atomic<bool>> enabled = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<qor::compress::FilterSlot> slot = std::make_shared<qor::compress::FilterSlot>();
  Setup() { slot->replace(qor::compress::load_filter_registry({})); }
  CompressionPipeline pipeline() const { return CompressionPipeline(qor::compress::builtin_compressors(), enabled, slot); }
};

// Ours on `output` with `command`, then `peer_script` (a shell pipeline reading the same bytes
// from a file), per iteration.
void versus_shell(benchmark::State& state, const std::string& command, const std::string& output,
                  const std::string& peer_script) {
  Scratch scratch;
  const fs::path input = scratch.path() / "output.txt";
  write_file(input, output);
  Setup setup;
  const CompressionPipeline pipeline = setup.pipeline();
  qor::bench::PeerTiming timing;
  for (auto _ : state) {
    std::string copy = output;  // the pipeline takes its output by value, as the task runtime hands it
    const auto t0 = Clock::now();
    auto r = pipeline.compress_command_output(command, std::move(copy));
    timing.ours += qor::bench::ms_since(t0);
    benchmark::DoNotOptimize(r);
    if (!qor::bench::run_peer(timing, "/bin/sh", {"-c", peer_script + " < '" + input.string() + "' > /dev/null"})) {
      state.SkipWithError("the shell pipeline failed");
      break;
    }
    ++timing.n;
  }
  timing.report(state);
  state.counters["bytes"] = static_cast<double>(output.size());
}

void MakeFilterTenMiB(benchmark::State& state) {
  Scratch scratch;
  const std::string unit = real_make_output(scratch.path());
  if (unit.find("make[1]: Entering directory") == std::string::npos) {
    state.SkipWithError("make did not run");
    return;
  }
  const std::string script =
      "grep -v -E '^make\\[[0-9]+\\]: Entering directory|^make\\[[0-9]+\\]: Leaving directory|"
      "^make: Entering directory|^make: Leaving directory|^make\\[[0-9]+\\]: Nothing to be done|"
      "^make: Nothing to be done' | cut -c1-500 | tail -n 80";
  versus_shell(state, "make -j8", repeat_to(unit, kTenMiB), script);
}
BENCHMARK(MakeFilterTenMiB)->Unit(benchmark::kMillisecond)->Iterations(10);

void GenericFallbackTenMiB(benchmark::State& state) {
  std::string unit;
  for (int i = 0; i < 40; ++i) {
    const int repeats = i % 5 == 0 ? 6 : 1;
    for (int k = 0; k < repeats; ++k) unit += fmt::format("step {:03}: processing record batch of the nightly import\n", i);
  }
  versus_shell(state, "./nightly-import --verbose", repeat_to(unit, kTenMiB), "uniq");
}
BENCHMARK(GenericFallbackTenMiB)->Unit(benchmark::kMillisecond)->Iterations(10);

// One line of the kind each filter's tool prints, with a line number to make lines distinct.
std::string ten_thousand_lines(std::string_view filter) {
  std::string out;
  for (int i = 0; i < 10000; ++i) {
    if (i % 7 == 0) out += fmt::format("make[2]: Entering directory '/src/{}/part{}'\n", filter, i);
    else if (i % 11 == 0) out += fmt::format("\x1b[32m{} ok\x1b[0m step {}\n", filter, i);
    else out += fmt::format("{}: line {} of ordinary output with /some/path/file{}.txt and 42 KiB\n", filter, i, i);
  }
  return out;
}

void EveryBuiltinFilterTenThousandLines(benchmark::State& state) {
  Setup setup;
  const CompressionPipeline pipeline = setup.pipeline();
  std::vector<std::pair<std::string, std::string>> inputs;
  for (const auto& b : qor::compress::kBuiltinFilters) {
    inputs.emplace_back(std::string(b.name), ten_thousand_lines(b.name));
  }
  std::vector<double> total(inputs.size());
  std::size_t n = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      std::string copy = inputs[i].second;
      const auto t0 = Clock::now();
      auto r = pipeline.compress_command_output(inputs[i].first + " --flag", std::move(copy));
      total[i] += qor::bench::ms_since(t0);
      benchmark::DoNotOptimize(r);
    }
    ++n;
  }
  std::size_t worst = 0;
  for (std::size_t i = 1; i < total.size(); ++i) {
    if (total[i] > total[worst]) worst = i;
  }
  if (n > 0) state.counters["max_ms"] = total[worst] / static_cast<double>(n);
  state.SetLabel("slowest: " + inputs[worst].first);
}
BENCHMARK(EveryBuiltinFilterTenThousandLines)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
