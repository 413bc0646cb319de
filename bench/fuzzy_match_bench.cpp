// Fuzzy matching of a 200-line needle in a generated 100,000-line source file.
//   Miss200In100k          a needle that matches nowhere (one line changed): all four passes run
//   Reindented200In100k    a needle that matches only once indentation is ignored (pass 3)
//   ExactHit200In100k      a needle that occurs as it is (pass 1); beside it, in the same
//                          iterations, a plain memmem scan of the file for every occurrence:
//                          counters memmem_ms and ratio_vs_memmem (qor time / memmem time)
#include <benchmark/benchmark.h>
#include <string.h>

#include <chrono>
#include <string>

#include "fuzzy_match/fuzzy_match.h"

namespace {

constexpr std::size_t kFileLines = 100'000;
constexpr std::size_t kNeedleLines = 200;
constexpr std::size_t kNeedleAt = 75'000;

// Lines that look like code: indented blocks, repeated braces and returns, numbered names.
std::string line_at(std::size_t i) {
  switch (i % 8) {
    case 0: return "function handler" + std::to_string(i) + "(request, response) {";
    case 1: return "    const value = request.params[" + std::to_string(i % 97) + "];";
    case 2: return "    if (value === undefined) {";
    case 3: return "        return response.status(404);";
    case 4: return "    }";
    case 5: return "    return response.json({ id: " + std::to_string(i) + ", value });";
    case 6: return "}";
    default: return "";
  }
}

const std::string& haystack() {
  static const std::string h = [] {
    std::string s;
    for (std::size_t i = 0; i < kFileLines; ++i) s += line_at(i) + "\n";
    return s;
  }();
  return h;
}

std::string needle(bool reindent, bool break_one_line) {
  std::string s;
  for (std::size_t i = kNeedleAt; i < kNeedleAt + kNeedleLines; ++i) {
    std::string line = line_at(i);
    if (reindent && line.rfind("    ", 0) == 0) line = "  " + line.substr(4);
    if (break_one_line && i == kNeedleAt + kNeedleLines / 2) line += " // changed";
    s += line + "\n";
  }
  return s;
}

void run_fuzzy(benchmark::State& state, const std::string& n, std::size_t want_matches, int want_pass) {
  const std::string& h = haystack();
  for (auto _ : state) {
    auto found = qor::fuzzy_match::find_matches(h, n);
    if (found.size() != want_matches || (want_matches && found[0].pass != want_pass)) {
      state.SkipWithError("unexpected result");
      break;
    }
    benchmark::DoNotOptimize(found);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * h.size()));
}

void Miss200In100k(benchmark::State& state) { run_fuzzy(state, needle(false, true), 0, 0); }
BENCHMARK(Miss200In100k)->Unit(benchmark::kMillisecond);

void Reindented200In100k(benchmark::State& state) { run_fuzzy(state, needle(true, false), 1, 3); }
BENCHMARK(Reindented200In100k)->Unit(benchmark::kMillisecond);

std::size_t memmem_all(const std::string& h, const std::string& n) {
  std::size_t count = 0, pos = 0;
  while (pos + n.size() <= h.size()) {
    const void* hit = ::memmem(h.data() + pos, h.size() - pos, n.data(), n.size());
    if (!hit) break;
    ++count;
    pos = static_cast<std::size_t>(static_cast<const char*>(hit) - h.data()) + n.size();
  }
  return count;
}

void ExactHit200In100k(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const std::string& h = haystack();
  const std::string n = needle(false, false);
  double qor_s = 0, memmem_s = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto found = qor::fuzzy_match::find_matches(h, n);
    auto t1 = Clock::now();
    std::size_t peer = memmem_all(h, n);
    auto t2 = Clock::now();
    if (found.size() != 1 || found[0].pass != 1 || peer != 1) {
      state.SkipWithError("unexpected result");
      break;
    }
    benchmark::DoNotOptimize(found);
    benchmark::DoNotOptimize(peer);
    qor_s += std::chrono::duration<double>(t1 - t0).count();
    memmem_s += std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  if (state.iterations() > 0 && memmem_s > 0) {
    state.counters["memmem_ms"] = memmem_s * 1000 / static_cast<double>(state.iterations());
    state.counters["ratio_vs_memmem"] = qor_s / memmem_s;
  }
}
BENCHMARK(ExactHit200In100k)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
