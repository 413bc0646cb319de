// Reading a session's completions out of a crowded queue, in process through the request loop's own
// road (parse, dispatch, decorations, the response line):
//   Drain1000Among10000  bash_drain_completions of a session holding 1,000 of the 11,000 queued
//                        completions, beside a ping of the same session, whose answer carries the
//                        same 1,000 entries as "bg_completions". Taken in turns, best of each.
//                        Counters: ours_us, peer_us, ratio (drain / ping; goal at most 1.1).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <unistd.h>

#include "bash_background/module.h"
#include "bash_background/registry.h"
#include "bench_context.h"
#include "bridge/request_loop.h"
#include "support/protocol.h"

namespace {

namespace fs = std::filesystem;
namespace bg = qor::bash_background;
using Clock = std::chrono::steady_clock;

constexpr int kOthers = 10'000;
constexpr int kOurs = 1'000;
constexpr int kRounds = 30;

// Ten queued completions of other sessions around each of ours, as a busy harness leaves them.
void fill_queue(bg::BgTaskRegistry& registry) {
  int n = 0;
  auto queue = [&](const std::string& session) {
    bg::PersistedTask record;
    record.task_id = "bash-" + std::to_string(n++);
    record.session_id = session;
    record.command = "npm test -- --runInBand " + record.task_id;
    // No capture files to count: the preview comes from the text given.
    record.mode = bg::BgTaskMode::Pty;
    record.status = bg::BgTaskStatus::Completed;
    record.exit_code = 0;
    bg::output::TaskOutput captured;
    captured.text = "PASS src/app.test.js\nTests: 12 passed, 12 total\nTime: 1.2 s\n";
    registry.finalize_completion(record, std::nullopt, nullptr, false, std::move(captured));
  };
  for (int i = 0; i < kOurs; ++i) {
    for (int j = 0; j < kOthers / kOurs; ++j) queue("other-" + std::to_string(j));
    queue("ours");
  }
}

// One request line answered and written, as the request loop does.
std::string answer(qor::context::AppContext& ctx, const std::string& line) {
  bool panicked = false;
  auto resp = qor::bridge::handle_line(ctx, line, panicked);
  std::string out;
  if (!resp || !qor::protocol::append_response_line(*resp, out) || out.find("bg_completions") == std::string::npos)
    throw std::runtime_error("unexpected answer to " + line);
  return out;
}

void Drain1000Among10000(benchmark::State& state) {
  const fs::path dir = fs::temp_directory_path() / ("qor-drain-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir / "proj");
  double ours = 1e300, peer = 1e300;
  {
    qor::bench::ConfiguredContext configured(dir / "proj", dir / "store");
    auto& ctx = configured.ctx;
    fill_queue(*ctx.module<bg::Module>().registry);
    const std::string drain = R"({"id":"d","command":"bash_drain_completions","session_id":"ours"})";
    const std::string ping = R"({"id":"p","command":"ping","session_id":"ours"})";
    const auto entries = [&](const std::string& line) {
      return nlohmann::json::parse(answer(ctx, line))["bg_completions"];
    };
    if (entries(drain).size() != kOurs || entries(drain) != entries(ping))
      throw std::runtime_error("the two answers do not carry the same entries");
    for (auto _ : state) {
      for (int round = 0; round < kRounds; ++round) {
        auto t0 = Clock::now();
        benchmark::DoNotOptimize(answer(ctx, drain));
        ours = std::min(ours, std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        t0 = Clock::now();
        benchmark::DoNotOptimize(answer(ctx, ping));
        peer = std::min(peer, std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
    }
  }
  state.counters["ours_us"] = ours;
  state.counters["peer_us"] = peer;
  state.counters["ratio"] = ours / peer;
  std::error_code ec;
  fs::remove_all(dir, ec);
}
BENCHMARK(Drain1000Among10000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
