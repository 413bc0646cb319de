// add_member and add_derive round trips on 5,000-line files (formatting off, syntax validation on)
// beside edit_match on the same file, in the same run:
//   EditMatchRust / AddDeriveRust / AddMemberRust   a 5,000-line Rust file of derived structs
//                                                   and their impl blocks
//   EditMatchTs / AddMemberTs                       a 5,000-line TypeScript file of classes
// Each round trip really changes the file: edit_match flips a value, add_derive extends a derive
// list in the middle of the file with a new name, add_member adds a method to a class there.
// main() prints each command's ratio to edit_match on the same file (goal: at most 1.2).
// The inputs live under $QOR_BENCH_DIR (default /tmp/qor-add-member-bench) and are made anew.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "commands/add_derive.h"
#include "commands/add_member.h"
#include "commands/configure.h"
#include "commands/edit_match.h"
#include "context/context.h"
#include "bench_inputs.h"
#include "bench_times.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::size_t kLines = 5000;
constexpr int kMiddle = 227;  // a struct or class near the middle of either file

fs::path bench_dir() {
  const char* env = std::getenv("QOR_BENCH_DIR");
  return env ? fs::path(env) : fs::path("/tmp/qor-add-member-bench");
}
fs::path project() { return bench_dir() / "proj"; }

// About `lines` lines of Rust: a derived struct with one field and an impl block with one method,
// in turn.
std::string rust_source(std::size_t lines) {
  std::string s;
  for (std::size_t i = 0, n = 0; n < lines; ++i, n += 11) {
    const std::string t = "S" + std::to_string(i);
    s += "#[derive(Debug)]\npub struct " + t + " {\n    pub value: i32,\n}\n\n";
    s += "impl " + t + " {\n    pub fn get(&self) -> i32 {\n        self.value + " + std::to_string(i) +
         "\n    }\n}\n\n";
  }
  return s;
}

qor::protocol::RawRequest request(std::string command, json params) {
  qor::protocol::RawRequest req;
  req.id = "b";
  req.command = std::move(command);
  req.params = std::move(params);
  return req;
}

// A context configured as a harness would (formatting off, validation "syntax"), over fresh copies
// of both files.
struct Configured {
  Configured() {
    fs::remove_all(bench_dir());
    fs::create_directories(project());
    std::ofstream(project() / "big.rs", std::ios::binary) << rust_source(kLines);
    std::ofstream(project() / "big.ts", std::ios::binary) << qor::bench::ts_source(kLines);
    auto r = qor::commands::configure::handle(
        request("configure", {{"harness", "opencode"},
                              {"project_root", project().string()},
                              {"storage_dir", (bench_dir() / "store").string()},
                              {"format_on_edit", false},
                              {"validate_on_edit", "syntax"}}),
        ctx);
    if (!r.is_success) std::fprintf(stderr, "configure failed\n");
  }
  qor::context::AppContext ctx;
};

template <class Handler, class MakeParams>
void round_trips(benchmark::State& state, const char* command, Handler handle, MakeParams make) {
  Configured c;
  long k = 0;
  for (auto _ : state) {
    auto r = handle(request(command, make(k++)), c.ctx);
    if (!r.is_success || r.data.value("rolled_back", false)) state.SkipWithError(command);
  }
}

json flip(const char* file, long k, const std::string& a, const std::string& b) {
  return {{"file", file}, {"match", k % 2 ? b : a}, {"replacement", k % 2 ? a : b}};
}

void EditMatchRust(benchmark::State& state) {
  const std::string line = "self.value + " + std::to_string(kMiddle) + "\n";
  round_trips(state, "edit_match", qor::commands::edit_match::handle, [&](long k) {
    return flip("big.rs", k, line, "self.value - " + std::to_string(kMiddle) + "\n");
  });
}
BENCHMARK(EditMatchRust)->Unit(benchmark::kMillisecond)->UseRealTime();

void AddDeriveRust(benchmark::State& state) {
  round_trips(state, "add_derive", qor::commands::add_derive::handle, [](long k) {
    return json{{"file", "big.rs"},
                {"target", "S" + std::to_string(kMiddle)},
                {"derives", json::array({"D" + std::to_string(k)})}};
  });
}
BENCHMARK(AddDeriveRust)->Unit(benchmark::kMillisecond)->UseRealTime();

void AddMemberRust(benchmark::State& state) {
  round_trips(state, "add_member", qor::commands::add_member::handle, [](long k) {
    return json{{"file", "big.rs"},
                {"scope", "S" + std::to_string(kMiddle)},
                {"code", "pub fn m" + std::to_string(k) + "(&self) -> i32 {\n    self.value\n}"},
                {"position", "after:get"}};
  });
}
BENCHMARK(AddMemberRust)->Unit(benchmark::kMillisecond)->UseRealTime();

void EditMatchTs(benchmark::State& state) {
  const std::string line = "value = " + std::to_string(kMiddle) + ";";
  round_trips(state, "edit_match", qor::commands::edit_match::handle,
              [&](long k) { return flip("big.ts", k, line, "value = -" + std::to_string(kMiddle) + ";"); });
}
BENCHMARK(EditMatchTs)->Unit(benchmark::kMillisecond)->UseRealTime();

void AddMemberTs(benchmark::State& state) {
  round_trips(state, "add_member", qor::commands::add_member::handle, [](long k) {
    return json{{"file", "big.ts"},
                {"scope", "C" + std::to_string(kMiddle)},
                {"code", "m" + std::to_string(k) + "(): number {\n  return this.value;\n}"},
                {"position", "last"}};
  });
}
BENCHMARK(AddMemberTs)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  qor::bench::TimesReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto& t = reporter.times;
  const std::pair<const char*, const char*> pairs[] = {
      {"AddDeriveRust", "EditMatchRust"}, {"AddMemberRust", "EditMatchRust"}, {"AddMemberTs", "EditMatchTs"}};
  std::printf("\n");
  for (const auto& [ours, peer] : pairs) {
    const std::string a = std::string(ours) + "/real_time", b = std::string(peer) + "/real_time";
    if (!t.count(a) || !t.count(b)) continue;
    std::printf("%s / %s = %.2f (goal: at most 1.2)\n", ours, peer, t[a] / t[b]);
  }
  benchmark::Shutdown();
}
