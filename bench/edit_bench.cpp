// One edit_match round trip on a 5,000-line TypeScript file (formatting off, syntax validation on)
// beside the bare work any editor must do: read the file, write it, parse it with tree-sitter.
//   EditMatch5000Lines       the edit_match handler: read, match, backup, write (temporary sibling,
//                            fsync, rename), parse before and after, read back
//   BareReadWriteParse       read + plain write + one tree-sitter parse of the same file
// and the steps of the round trip on their own, to show each one's share:
//   StepRead, StepMatch, StepBackup, StepWrite, StepParse
// The inputs live under $QOR_BENCH_DIR (default /tmp/qor-edit-bench) and are made once.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "commands/configure.h"
#include "commands/edit_match.h"
#include "context/context.h"
#include "fuzzy_match/fuzzy_match.h"
#include "parser/file_parser.h"
#include "support/fs_atomic.h"
#include "write_pipeline/file_write.h"
#include "write_pipeline/steps.h"
#include "write_pipeline/syntax.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

fs::path bench_dir() {
  const char* env = std::getenv("QOR_BENCH_DIR");
  return env ? fs::path(env) : fs::path("/tmp/qor-edit-bench");
}

std::string ts_source(std::size_t lines) {
  std::string s;
  std::size_t n = 0;
  for (std::size_t i = 0; n < lines; ++i) {
    s += "export class C" + std::to_string(i) + " {\n  value = " + std::to_string(i) + ";\n";
    s += "  get(x: number): number {\n    return x + this.value;\n  }\n}\n";
    s += "export function f" + std::to_string(i) + "(a: string): string {\n  return a.trim();\n}\n";
    n += 9;
  }
  return s;
}

const std::string& source() {
  static const std::string s = ts_source(5000);
  return s;
}

fs::path project() { return bench_dir() / "proj"; }
fs::path file() { return project() / "edit5000.ts"; }

void reset_file() {
  fs::create_directories(project());
  std::ofstream(file(), std::ios::binary | std::ios::trunc) << source();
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

// The edited line is in the middle of the file; every round trip flips it between two values so
// each one really changes the file.
void EditMatch5000Lines(benchmark::State& state) {
  Configured c;
  bool flip = false;
  for (auto _ : state) {
    auto req = request("edit_match", {{"file", "edit5000.ts"},
                                      {"match", flip ? "value = -300;" : "value = 300;"},
                                      {"replacement", flip ? "value = 300;" : "value = -300;"}});
    auto r = qor::commands::edit_match::handle(req, c.ctx);
    if (!r.is_success) state.SkipWithError("edit_match failed");
    flip = !flip;
  }
}
BENCHMARK(EditMatch5000Lines)->Unit(benchmark::kMillisecond)->UseRealTime();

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
    auto id = qor::write_pipeline::backup_before_edit(c.ctx.backups, "bench", file(), "bench",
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
  for (auto _ : state) benchmark::DoNotOptimize(qor::write_pipeline::check_syntax_of(file(), source()));
}
BENCHMARK(StepParse)->Unit(benchmark::kMillisecond)->UseRealTime();

class Collector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) times[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Collector reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto& t = reporter.times;
  const std::string edit = "EditMatch5000Lines/real_time";
  if (t.count(edit) && t.count("BareReadWriteParse/real_time")) {
    std::printf("\nEditMatch5000Lines / BareReadWriteParse = %.2f (goal: at most 2)\n",
                t[edit] / t["BareReadWriteParse/real_time"]);
    // The round trip reads the file three times, parses it twice and writes it once.
    const std::pair<const char*, double> steps[] = {
        {"StepRead", 3}, {"StepMatch", 1}, {"StepBackup", 1}, {"StepWrite", 1}, {"StepParse", 2}};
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
  benchmark::Shutdown();
}
