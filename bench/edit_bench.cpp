// One edit_match round trip on a 5,000-line TypeScript file (formatting off, syntax validation on)
// beside the bare work any editor must do: read the file, write it, parse it with tree-sitter.
//   EditMatch5000Lines       the edit_match handler: read, match, backup, write (temporary sibling,
//                            fsync, rename), syntax check before and after, read back
//   BareReadWriteParse       read + plain write + one tree-sitter parse of the same file
// and the steps of the round trip on their own, to show each one's share:
//   StepRead, StepMatch, StepBackup, StepWrite, StepParse
//   GlobEdit1000Files        edit_match in glob mode over 1,000 TypeScript files with one match each
//                            (backup, write, syntax check per file; formatting off), and in the
//                            same iteration `sed -i` over the same files; counters ours_ms,
//                            peer_ms and ratio (ours / sed)
// and the tree-insertion commands beside edit_match on the same file, each round trip a real change:
//   EditMatchTsNew5000Lines  edit_match on the same TypeScript file, new bytes every round trip
//   AddMember5000Lines       add_member: a method appended to a class in the middle of that file
//   EditMatchRust5000Lines   the same edit_match on a 5,000-line Rust file of derived structs and
//                            their impl blocks
//   AddDeriveRust5000Lines   add_derive: a new name in the derive list of a struct in the middle
//   AddMemberRust5000Lines   add_member: a method after another in that struct's impl block
// main() prints each ratio to edit_match on the same file (goal: at most 1.2).
// The inputs live under $QOR_BENCH_DIR (default /tmp/qor-edit-bench) and are made once.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bridge/dispatch.h"
#include "context/context.h"
#include "fuzzy_match/fuzzy_match.h"
#include "parser/file_parser.h"
#include "support/fs_atomic.h"
#include "support/process.h"
#include "write_pipeline/file_write.h"
#include "write_pipeline/steps.h"
#include "write_pipeline/syntax.h"
#include "bench_inputs.h"
#include "bench_times.h"
#include "backup/module.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

fs::path bench_dir() {
  const char* env = std::getenv("QOR_BENCH_DIR");
  return env ? fs::path(env) : fs::path("/tmp/qor-edit-bench");
}

using qor::bench::ts_source;

const std::string& source() {
  static const std::string s = ts_source(5000);
  return s;
}

// About `lines` lines of Rust: a derived struct with one field and an impl block with one method,
// in turn (11 lines each).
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

fs::path project() { return bench_dir() / "proj"; }
fs::path file() { return project() / "edit5000.ts"; }
fs::path rust_file() { return project() / "edit5000.rs"; }

void reset_file() {
  fs::create_directories(project());
  std::ofstream(file(), std::ios::binary | std::ios::trunc) << source();
  std::ofstream(rust_file(), std::ios::binary | std::ios::trunc) << rust_source(5000);
}

qor::protocol::RawRequest request(std::string command, json params) {
  qor::protocol::RawRequest req;
  req.id = "b";
  req.command = std::move(command);
  req.params = std::move(params);
  return req;
}

// A context configured as a harness would: project root, storage, formatting off, validation
// "syntax".
struct Configured {
  Configured() {
    reset_file();
    fs::remove_all(bench_dir() / "store");
    auto r = qor::bridge::dispatch(request("configure", {{"harness", "opencode"},
                                                         {"project_root", project().string()},
                                                         {"storage_dir", (bench_dir() / "store").string()},
                                                         {"format_on_edit", false},
                                                         {"validate_on_edit", "syntax"}}),
                                   ctx);
    if (!r.is_success) std::fprintf(stderr, "configure failed\n");
  }
  qor::context::AppContext ctx;
};

// The edited line is in the middle of the file; every round trip flips it between two values so
// each one really changes the file.
void EditMatch5000Lines(benchmark::State& state) {
  Configured c;
  bool flip = false;
  for (auto _ : state) {
    auto req = request("edit_match", {{"file", "edit5000.ts"},
                                      {"match", flip ? "value = -300;" : "value = 300;"},
                                      {"replacement", flip ? "value = 300;" : "value = -300;"}});
    auto r = qor::bridge::dispatch(req, c.ctx);
    if (!r.is_success) state.SkipWithError("edit_match failed");
    flip = !flip;
  }
}
BENCHMARK(EditMatch5000Lines)->Unit(benchmark::kMillisecond)->UseRealTime();

// A struct or class near the middle of either file.
constexpr int kMiddle = 227;

// Round trips of one command on a configured context; `make(k)` gives the k-th request's
// parameters. A rolled-back edit is a fault of the benchmark's input.
template <class MakeParams>
void round_trips(benchmark::State& state, const char* command, MakeParams make) {
  Configured c;
  long k = 0;
  for (auto _ : state) {
    auto r = qor::bridge::dispatch(request(command, make(k++)), c.ctx);
    if (!r.is_success || r.data.value("rolled_back", false)) state.SkipWithError(command);
  }
}

void AddMember5000Lines(benchmark::State& state) {
  round_trips(state, "add_member", [](long k) {
    return json{{"file", "edit5000.ts"},
                {"scope", "C" + std::to_string(kMiddle)},
                {"code", "m" + std::to_string(k) + "(): number {\n  return this.value;\n}"}};
  });
}
BENCHMARK(AddMember5000Lines)->Unit(benchmark::kMillisecond)->UseRealTime();

// edit_match writing new bytes on every round trip, as the insertion commands do (a flip between
// two texts would find both syntax verdicts remembered): the k-th edit turns `stem` + k into
// `stem` + (k + 1), the first one `first` into `stem` + 1.
void counting_edit_match(benchmark::State& state, const char* file, const std::string& first,
                         const std::string& stem, const char* end) {
  round_trips(state, "edit_match", [=](long k) {
    return json{{"file", file},
                {"match", k == 0 ? first : stem + std::to_string(k) + end},
                {"replacement", stem + std::to_string(k + 1) + end}};
  });
}

void EditMatchTsNew5000Lines(benchmark::State& state) {
  counting_edit_match(state, "edit5000.ts", "value = " + std::to_string(kMiddle) + ";", "value = -", ";");
}
BENCHMARK(EditMatchTsNew5000Lines)->Unit(benchmark::kMillisecond)->UseRealTime();

void EditMatchRust5000Lines(benchmark::State& state) {
  counting_edit_match(state, "edit5000.rs", "self.value + " + std::to_string(kMiddle) + "\n", "self.value - ", "\n");
}
BENCHMARK(EditMatchRust5000Lines)->Unit(benchmark::kMillisecond)->UseRealTime();

void AddDeriveRust5000Lines(benchmark::State& state) {
  round_trips(state, "add_derive", [](long k) {
    return json{{"file", "edit5000.rs"},
                {"target", "S" + std::to_string(kMiddle)},
                {"derives", json::array({"D" + std::to_string(k)})}};
  });
}
BENCHMARK(AddDeriveRust5000Lines)->Unit(benchmark::kMillisecond)->UseRealTime();

void AddMemberRust5000Lines(benchmark::State& state) {
  round_trips(state, "add_member", [](long k) {
    return json{{"file", "edit5000.rs"},
                {"scope", "S" + std::to_string(kMiddle)},
                {"code", "pub fn m" + std::to_string(k) + "(&self) -> i32 {\n    self.value\n}"},
                {"position", "after:get"}};
  });
}
BENCHMARK(AddMemberRust5000Lines)->Unit(benchmark::kMillisecond)->UseRealTime();

void BareReadWriteParse(benchmark::State& state) {
  reset_file();
  for (auto _ : state) {
    auto text = qor::fs_atomic::read_file(file());
    int fd = ::open(file().c_str(), O_WRONLY | O_TRUNC);
    if (!text || fd < 0 || ::write(fd, text->data(), text->size()) != static_cast<ssize_t>(text->size())) {
      state.SkipWithError("read or write failed");
    }
    ::close(fd);
    auto clean = qor::parser::parse_text_for_path(*text, file());
    benchmark::DoNotOptimize(clean);
  }
}
BENCHMARK(BareReadWriteParse)->Unit(benchmark::kMillisecond)->UseRealTime();

void StepRead(benchmark::State& state) {
  reset_file();
  for (auto _ : state) benchmark::DoNotOptimize(qor::write_pipeline::read_user_text(file()));
}
BENCHMARK(StepRead)->Unit(benchmark::kMillisecond)->UseRealTime();

void StepMatch(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(qor::fuzzy_match::find_matches(source(), "value = 300;"));
}
BENCHMARK(StepMatch)->Unit(benchmark::kMillisecond)->UseRealTime();

void StepBackup(benchmark::State& state) {
  Configured c;
  for (auto _ : state) {
    auto id = qor::write_pipeline::backup_before_edit(c.ctx.module<qor::backup::Module>().store, "bench", file(), "bench",
                                                      qor::write_pipeline::new_op_id());
    if (!id) state.SkipWithError("backup failed");
  }
}
BENCHMARK(StepBackup)->Unit(benchmark::kMillisecond)->UseRealTime();

void StepWrite(benchmark::State& state) {
  reset_file();
  for (auto _ : state) {
    if (!qor::write_pipeline::write_user_file(file(), source())) state.SkipWithError("write failed");
  }
}
BENCHMARK(StepWrite)->Unit(benchmark::kMillisecond)->UseRealTime();

void StepParse(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(qor::parser::parse_text_for_path(source(), file()));
}
BENCHMARK(StepParse)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// Each iteration: qor turns "count = 1;" into "count = 2;" in every file, then sed turns it back.
void GlobEdit1000Files(benchmark::State& state) {
  Configured c;
  const fs::path dir = project() / "glob";
  fs::remove_all(dir);
  std::vector<std::string> sed_args = {"-i", "s/count = 2;/count = 1;/"};
  for (int i = 0; i < 1000; ++i) {
    const fs::path f = dir / ("m" + std::to_string(i / 100)) / ("f" + std::to_string(i) + ".ts");
    fs::create_directories(f.parent_path());
    std::ofstream(f) << "export function f" << i << "(x: number): number {\n  const count = 1;\n  return x + count;\n}\n";
    sed_args.push_back(f.string());
  }
  using Clock = std::chrono::steady_clock;
  double ours = 0, peer = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto r = qor::bridge::dispatch(
        request("edit_match", {{"file", "glob/**/*.ts"}, {"match", "count = 1;"}, {"replacement", "count = 2;"}}),
        c.ctx);
    auto t1 = Clock::now();
    if (!r.is_success || r.data.value("total_files", 0) != 1000) state.SkipWithError("glob edit_match failed");
    auto sed = qor::process::run("sed", sed_args);
    auto t2 = Clock::now();
    if (!sed || !sed->success()) state.SkipWithError("sed failed");
    ours += std::chrono::duration<double, std::milli>(t1 - t0).count();
    peer += std::chrono::duration<double, std::milli>(t2 - t1).count();
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["ours_ms"] = ours / n;
  state.counters["peer_ms"] = peer / n;
  state.counters["ratio"] = ours / peer;
}
BENCHMARK(GlobEdit1000Files)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// Also keeps each run's CPU time: the round trips wait on fsync, whose real time follows whatever
// else the disk is doing, while their CPU time shows the work each command adds.
class CpuTimesReporter : public qor::bench::TimesReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) cpu[r.run_name.function_name] = r.GetAdjustedCPUTime();
    TimesReporter::ReportRuns(runs);
  }
  std::map<std::string, double> cpu;
};

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  CpuTimesReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto& t = reporter.times;
  const std::string edit = "EditMatch5000Lines/real_time";
  if (t.count(edit) && t.count("BareReadWriteParse/real_time")) {
    std::printf("\nEditMatch5000Lines / BareReadWriteParse = %.2f (goal: at most 2)\n",
                t[edit] / t["BareReadWriteParse/real_time"]);
    // The round trip reads the file three times, writes it once and parses it once: the check
    // before the write finds the verdict the previous edit's check after it left for these bytes.
    const std::pair<const char*, double> steps[] = {
        {"StepRead", 3}, {"StepMatch", 1}, {"StepBackup", 1}, {"StepWrite", 1}, {"StepParse", 1}};
    std::printf("share of the round trip (step time x count / round trip):\n");
    double sum = 0;
    for (const auto& [name, count] : steps) {
      const std::string key = std::string(name) + "/real_time";
      if (!t.count(key)) continue;
      const double share = t[key] * count / t[edit];
      sum += share;
      std::printf("  %-10s x%.0f  %5.1f%%\n", name, count, 100 * share);
    }
    std::printf("  rest          %5.1f%%\n", 100 * (1 - sum));
  }
  const std::pair<const char*, const char*> peers[] = {{"AddMember5000Lines", "EditMatchTsNew5000Lines"},
                                                       {"AddDeriveRust5000Lines", "EditMatchRust5000Lines"},
                                                       {"AddMemberRust5000Lines", "EditMatchRust5000Lines"}};
  for (const auto& [ours, peer] : peers) {
    const std::string a = std::string(ours) + "/real_time", b = std::string(peer) + "/real_time";
    if (!t.count(a) || !t.count(b)) continue;
    std::printf("%s / %s = %.2f real, %.2f CPU (goal: at most 1.2)\n", ours, peer, t[a] / t[b],
                reporter.cpu[ours] / reporter.cpu[peer]);
  }
  benchmark::Shutdown();
}
