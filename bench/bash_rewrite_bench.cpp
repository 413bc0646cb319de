// Shell lines the rewrite rules answer, through a real bridge with rewriting on (one bash request
// written, its answer read), beside the same line run by /bin/sh (spawned, both pipes drained,
// waited for: the least any task runner does), in the same run:
//   Cat         cat of a 100 KB file
//   Sed         sed -n '1000,1100p' of a 50,000-line file
//   Ls          ls of a 1,000-entry directory
//   GrepKernel  grep -rn of a selective literal over the Linux sources' kernel/ (scripts/linux_corpus
//               or QOR_BENCH_CORPUS); the shell side is GNU grep itself
// and, in process, the cost a line no rule takes pays: try_rewrite on such lines (NoRule), per line.
// The ratios (bridge / shell) and the cost per line are printed after the table.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bash_rewrite/tool_runner.h"
#include "bench_bridge.h"
#include "bench_context.h"
#include "bench_inputs.h"
#include "bench_times.h"
#include "config/config.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kGrepLiteral = "kthread_park";

struct Line {
  const char* name;
  std::string command;
};

// A scratch project holding the inputs, removed at exit.
class Project {
 public:
  Project() {
    root_ = fs::temp_directory_path() / ("qor-rewrite-bench-" + std::to_string(::getpid()));
    fs::create_directories(root_);
    std::string hundred_kb;
    for (int i = 0; hundred_kb.size() < 100 * 1024; ++i) {
      hundred_kb += "line " + std::to_string(i) + " of a file of about one hundred kilobytes of text\n";
    }
    qor::bench::write_file(root_ / "hundred_kb.txt", hundred_kb);
    std::string fifty_k;
    for (int i = 1; i <= 50000; ++i) fifty_k += "row " + std::to_string(i) + ": some text on the line\n";
    qor::bench::write_file(root_ / "fifty_k_lines.txt", fifty_k);
    for (int i = 0; i < 1000; ++i) {
      qor::bench::write_file(root_ / "many" / ("entry_" + std::to_string(i) + ".txt"), "x\n");
    }
  }
  ~Project() {
    std::error_code ec;
    fs::remove_all(root_, ec);
    fs::remove_all(store(), ec);
  }
  const fs::path& root() const { return root_; }
  fs::path store() const { return root_.string() + "-store"; }

 private:
  fs::path root_;
};

const Project& project() {
  static const Project p;
  return p;
}

const std::vector<Line>& local_lines() {
  static const std::vector<Line> lines = {
      {"Cat", "cat hundred_kb.txt"},
      {"Sed", "sed -n '1000,1100p' fifty_k_lines.txt"},
      {"Ls", "ls many"},
  };
  return lines;
}

std::optional<fs::path> kernel_dir() {
  auto corpus = qor::bench::linux_corpus(QOR_SOURCE_DIR);
  if (!corpus || !fs::is_directory(*corpus / "kernel")) return std::nullopt;
  return *corpus / "kernel";
}

// A bridge configured on `root` with rewriting on.
class RewriteBridge {
 public:
  explicit RewriteBridge(const fs::path& root) {
    json configure = {{"id", "c"},
                      {"command", "configure"},
                      {"harness", "opencode"},
                      {"project_root", root.string()},
                      {"storage_dir", project().store().string()},
                      {"experimental_bash_rewrite", true}};
    answer(configure.dump() + "\n", "c");
  }
  // The answer to one bash request for `command`.
  json bash(const std::string& command) {
    json req = {{"id", "b"}, {"command", "bash"}, {"params", {{"command", command}}}};
    return answer(req.dump() + "\n", "b");
  }

 private:
  json answer(const std::string& line, const std::string& id) {
    bridge_.send(line);
    for (;;) {
      json reply = json::parse(bridge_.read_line());
      if (reply.value("id", "") == id) return reply;
    }
  }
  qor::bench::ChildBridge bridge_;

 public:
  // Nobody reads the bridge's frames once the runs are over, so it is ended rather than asked to
  // shut down.
  ~RewriteBridge() { ::kill(bridge_.pid(), SIGKILL); }
};

std::map<fs::path, std::unique_ptr<RewriteBridge>>& bridges() {
  static std::map<fs::path, std::unique_ptr<RewriteBridge>> all;
  return all;
}

RewriteBridge& bridge_on(const fs::path& root) {
  auto& b = bridges()[root];
  if (!b) b = std::make_unique<RewriteBridge>(root);
  return *b;
}

void through_bridge(benchmark::State& state, const fs::path& root, const std::string& command) {
  RewriteBridge& b = bridge_on(root);
  json first = b.bash(command);
  if (!first.value("success", false) || !first.contains("output")) {
    state.SkipWithError(("not rewritten: " + first.dump()).c_str());
    return;
  }
  for (auto _ : state) {
    json reply = b.bash(command);
    benchmark::DoNotOptimize(reply);
  }
}

// /bin/sh -c `command` in `root`: spawned, both pipes drained with poll on this thread, waited
// for. The floor of running the line as a child; the standard output, or nothing on failure.
std::optional<std::string> run_shell(const fs::path& root, const std::string& command) {
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  posix_spawn_file_actions_addchdir_np(&fa, root.c_str());
  const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, "/bin/sh", &fa, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  ::close(err[1]);
  std::string text;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open_fds = rc == 0 ? 2 : 0;
  char buf[65536];
  while (open_fds > 0) {
    if (::poll(fds, 2, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !fds[i].revents) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        if (i == 0) text.append(buf, static_cast<std::size_t>(n));
      } else {
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  ::close(out[0]);
  ::close(err[0]);
  if (rc != 0) return std::nullopt;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return text;
}

void through_shell(benchmark::State& state, const fs::path& root, const std::string& command) {
  for (auto _ : state) {
    auto out = run_shell(root, command);
    if (!out || out->empty()) {
      state.SkipWithError("the shell gave nothing");
      return;
    }
    benchmark::DoNotOptimize(out);
  }
}

std::string grep_line() { return std::string("grep -rn ") + kGrepLiteral + " ."; }

void GrepKernel(benchmark::State& state, bool bridge) {
  auto kernel = kernel_dir();
  if (!kernel) {
    state.SkipWithError("no corpus: run scripts/linux_corpus or set QOR_BENCH_CORPUS");
    return;
  }
  if (bridge) {
    through_bridge(state, *kernel, grep_line());
  } else {
    through_shell(state, *kernel, grep_line());
  }
}

// Lines an agent runs that no rule takes: refused by the tokenizer, or read and passed by every rule.
const std::vector<std::string>& unclaimed_lines() {
  static const std::vector<std::string> lines = {
      "npm test",
      "git status --short",
      "cargo build --release 2>&1 | tail -20",
      "python3 -m pytest -q tests/unit",
      "make -j8 all",
      "ls -la src",
      "grep -E 'a|b' src/main.rs",
      "find . -name '*.rs' -newer Cargo.toml",
  };
  return lines;
}

void NoRule(benchmark::State& state) {
  qor::config::Config config;
  config.project_root = project().root();
  // No rule takes these lines, so no tool runs.
  const qor::bash_rewrite::tool_runner::RequestRunner no_tool = [](const qor::protocol::RawRequest& req) {
    return qor::protocol::BridgeResponse::error(req.id, "internal_error", "no tool runs for these lines");
  };
  for (const auto& line : unclaimed_lines()) {
    if (qor::bash_rewrite::tool_runner::try_rewrite(line, std::nullopt, config, no_tool)) {
      state.SkipWithError(("a rule took: " + line).c_str());
      return;
    }
  }
  for (auto _ : state) {
    for (const auto& line : unclaimed_lines()) {
      auto tried = qor::bash_rewrite::tool_runner::try_rewrite(line, std::nullopt, config, no_tool);
      benchmark::DoNotOptimize(tried);
    }
  }
  state.counters["lines"] = static_cast<double>(unclaimed_lines().size());
}

}  // namespace

int main(int argc, char** argv) {
  for (const Line& line : local_lines()) {
    benchmark::RegisterBenchmark((std::string(line.name) + "/bridge").c_str(), [line](benchmark::State& s) {
      through_bridge(s, project().root(), line.command);
    })->Unit(benchmark::kMicrosecond)->UseRealTime();
    benchmark::RegisterBenchmark((std::string(line.name) + "/shell").c_str(), [line](benchmark::State& s) {
      through_shell(s, project().root(), line.command);
    })->Unit(benchmark::kMicrosecond)->UseRealTime();
  }
  benchmark::RegisterBenchmark("GrepKernel/bridge", [](benchmark::State& s) { GrepKernel(s, true); })
      ->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::RegisterBenchmark("GrepKernel/shell", [](benchmark::State& s) { GrepKernel(s, false); })
      ->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::RegisterBenchmark("NoRule", NoRule)->Unit(benchmark::kMicrosecond)->UseRealTime();

  benchmark::Initialize(&argc, argv);
  qor::bench::TimesReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto& t = reporter.times;
  for (const char* name : {"Cat", "Sed", "Ls", "GrepKernel"}) {
    const std::string ours = std::string(name) + "/bridge", theirs = std::string(name) + "/shell";
    if (t.count(ours) && t.count(theirs) && t[theirs] > 0) {
      std::cout << name << ": bridge / shell = " << t[ours] / t[theirs] << "\n";
    }
  }
  if (t.count("NoRule")) {
    // Real time per iteration is in the benchmark's unit (microseconds).
    std::cout << "line no rule takes: " << t["NoRule"] / static_cast<double>(unclaimed_lines().size())
              << " us per line\n";
  }
  std::cout.flush();
  bridges().clear();
  return 0;
}
