// A finished task's output, in process, each beside its floor in the same run:
//   CaptureOutput2G   read_task_output (plain) and the completion preview of a task with 1 GiB of
//                     stdout and 1 GiB of stderr, beside `head -c 20480` of the stdout file plus
//                     `tail -c 30720` of the stderr file. Counters: ours_ms, peer_ms, ratio (bar
//                     1.1), and extra_kib: the peak resident memory ours added (bar 1024).
//   CapCapture1536M   cap_capture_files on a 1.5 GiB capture, beside
//                     `tail -c 104857600 f > t && mv t f` on the same file. Counters as above (bar
//                     1.0). The capture is recreated before every run of either: its first 1,434
//                     MiB are a hole, which neither side reads; the last 100 MiB and 1 byte are data.
// The files live under $QOR_BENCH_DIR (default: the system temporary directory) and are removed.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "bash_background/cap_capture.h"
#include "bash_background/output/read_output.h"
#include "bash_background/registry.h"
#include "bench_peer.h"

namespace {

namespace fs = std::filesystem;
using namespace qor;
using bench::Clock;
using bench::ms_since;

fs::path scratch_dir(const char* name) {
  const char* base = std::getenv("QOR_BENCH_DIR");
  fs::path dir = fs::path(base ? base : fs::temp_directory_path().c_str()) / (name + std::to_string(::getpid()));
  fs::create_directories(dir);
  return dir;
}

// `size` bytes of printable lines at `offset` of `path`, written in 1 MiB blocks.
void write_data(const fs::path& path, std::uint64_t offset, std::uint64_t size) {
  std::string block;
  while (block.size() < (1u << 20)) block += "task output line with some words in it, 0123456789\n";
  block.resize(1u << 20);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  for (std::uint64_t done = 0; done < size;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - done));
    if (::pwrite(fd, block.data(), n, static_cast<off_t>(offset + done)) != static_cast<ssize_t>(n)) break;
    done += n;
  }
  ::close(fd);
}

// kB of a /proc/self/status field.
long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + key.size(), nullptr, 10);
  }
  return 0;
}

// Forgets the peak resident size so far, so the next peak is the code's own.
void reset_peak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

void CaptureOutput2G(benchmark::State& state) {
  const fs::path dir = scratch_dir("qor-bash-output-bench-");
  const bash_background::PipeCaptureFiles pipes{dir / "bash-1.stdout", dir / "bash-1.stderr"};
  write_data(pipes.stdout, 0, 1ull << 30);
  write_data(pipes.stderr, 0, 1ull << 30);
  const bash_background::BgTaskRegistry registry;
  bash_background::PersistedTask record;
  record.command = "make";
  record.status = bash_background::BgTaskStatus::Completed;
  record.compressed = false;

  bench::PeerTiming timing;
  long extra = 0;
  for (auto _ : state) {
    reset_peak();
    const long before = status_kib("VmRSS");
    const auto t0 = Clock::now();
    const auto captured = bash_background::output::read_task_output(registry, record, pipes);
    const auto preview = bash_background::output::task_output_preview(captured);
    timing.ours += ms_since(t0);
    extra = std::max(extra, status_kib("VmHWM") - before);
    benchmark::DoNotOptimize(preview);
    if (!bench::run_peer(timing, "sh", {"-c", "head -c 20480 \"$1\" >/dev/null; tail -c 30720 \"$2\" >/dev/null",
                                        "sh", pipes.stdout.string(), pipes.stderr.string()})) {
      state.SkipWithError("head/tail failed");
      break;
    }
    ++timing.n;
  }
  timing.report(state);
  state.counters["extra_kib"] = static_cast<double>(extra);
  fs::remove_all(dir);
}
BENCHMARK(CaptureOutput2G)->Iterations(50)->Unit(benchmark::kMillisecond)->UseRealTime();

void CapCapture1536M(benchmark::State& state) {
  const fs::path dir = scratch_dir("qor-cap-capture-bench-");
  const fs::path file = dir / "bash-1.stdout";
  constexpr std::uint64_t kSize = 1536ull << 20;
  constexpr std::uint64_t kData = bash_background::kCaptureKeepBytes + 1;
  auto recreate = [&] {
    fs::remove(file);
    write_data(file, kSize - kData, kData);
    ::sync();
  };
  bench::PeerTiming timing;
  for (auto _ : state) {
    state.PauseTiming();
    recreate();
    state.ResumeTiming();
    const auto t0 = Clock::now();
    bash_background::cap_capture_files(bash_background::PipeCaptureFiles{file, dir / "bash-1.stderr"});
    timing.ours += ms_since(t0);
    state.PauseTiming();
    if (fs::file_size(file) != bash_background::kCaptureKeepBytes) {
      state.SkipWithError("capture not cut");
      break;
    }
    recreate();
    state.ResumeTiming();
    if (!bench::run_peer(timing, "sh", {"-c", "tail -c 104857600 \"$1\" > \"$1.t\" && mv \"$1.t\" \"$1\"", "sh",
                                        file.string()})) {
      state.SkipWithError("tail failed");
      break;
    }
    ++timing.n;
  }
  timing.report(state);
  fs::remove_all(dir);
}
BENCHMARK(CapCapture1536M)->Iterations(8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
