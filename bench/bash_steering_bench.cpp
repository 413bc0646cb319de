// Steering a running task through the real binary, each beside its floor in the same run:
//   KeystrokeRoundTrip  bash_write of one byte to a pseudo-terminal task running cat, from the send
//                       until the terminal's echo is in the task's capture file, beside one byte
//                       written to the benchmark's own forkpty'd cat until its echo is read back.
//                       Counters: ours_p50_us, peer_p50_us, ratio (ours / peer at p50; goal at most
//                       1.5), and ping_p50_us, a ping's round trip on the same bridge: the part of
//                       ours that any request pays.
//   NotifyFinished100M  bash_notify on a finished task whose 100 MiB capture holds the pattern only
//                       on its last line, answered with its frame, beside `grep -m1 -b` on the same
//                       file. Counters: ours_ms, peer_ms, ratio (ours / peer; goal at most 1.5).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_bridge.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using qor::bench::ChildBridge;

double us_since(Clock::time_point t0) { return std::chrono::duration<double, std::micro>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

fs::path scratch(const char* name) {
  fs::path dir = fs::temp_directory_path() / (std::string("qor-steering-bench-") + name + "-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "proj");
  return dir;
}

struct Bridge {
  ChildBridge child;
  fs::path storage;
  std::vector<json> frames;

  explicit Bridge(const fs::path& dir) : storage(dir / "store") {
    json configure = {{"id", "c"},
                      {"command", "configure"},
                      {"harness", "opencode"},
                      {"project_root", (dir / "proj").string()},
                      {"storage_dir", storage.string()},
                      {"experimental_bash_background", true}};
    request(configure);
  }
  json request(const json& req) {
    child.send(req.dump() + "\n");
    for (;;) {
      json line = json::parse(child.read_line());
      if (line.contains("id")) return line;
      frames.push_back(std::move(line));
    }
  }
  json frame() {
    if (!frames.empty()) {
      json f = std::move(frames.front());
      frames.erase(frames.begin());
      return f;
    }
    return json::parse(child.read_line());
  }
  std::string bash(const json& params) {
    json answer = request({{"id", "b"}, {"command", "bash"}, {"params", params}});
    if (!answer.value("success", false)) throw std::runtime_error("bash refused: " + answer.dump());
    return answer["task_id"].get<std::string>();
  }
  // One file of the task's bundle, found under the storage directory.
  fs::path task_file(const std::string& name) {
    for (const auto& e : fs::recursive_directory_iterator(storage))
      if (e.path().filename() == name) return e.path();
    throw std::runtime_error("no " + name);
  }
};

std::uintmax_t size_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? static_cast<std::uintmax_t>(st.st_size) : 0;
}

void KeystrokeRoundTrip(benchmark::State& state) {
  const fs::path dir = scratch("keys");
  Bridge bridge(dir);
  const std::string task = bridge.bash({{"command", "cat"}, {"pty", true}});
  const fs::path capture = bridge.task_file(task + ".pty");

  int master = -1;
  const pid_t cat = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (cat == 0) {
    ::execlp("cat", "cat", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  if (cat < 0) throw std::runtime_error("forkpty");

  std::vector<double> ours, peer, ping;
  for (auto _ : state) {
    for (int i = 0; i < 200; ++i) {
      auto t_ping = Clock::now();
      bridge.request({{"id", "p"}, {"command", "ping"}});
      ping.push_back(us_since(t_ping));
      const std::uintmax_t before = size_of(capture);
      auto t0 = Clock::now();
      json answer = bridge.request({{"id", "w"}, {"command", "bash_write"}, {"params", {{"task_id", task}, {"input", "a"}}}});
      if (answer.value("bytes_written", 0) != 1) throw std::runtime_error("bash_write: " + answer.dump());
      while (size_of(capture) <= before) {
      }
      ours.push_back(us_since(t0));

      t0 = Clock::now();
      if (::write(master, "a", 1) != 1) throw std::runtime_error("write");
      char c = 0;
      while (::read(master, &c, 1) != 1 || c != 'a') {
      }
      peer.push_back(us_since(t0));
    }
  }
  ::kill(cat, SIGKILL);
  ::waitpid(cat, nullptr, 0);
  ::close(master);
  bridge.request({{"id", "k"}, {"command", "bash_write"}, {"params", {{"task_id", task}, {"input", {{{"key", "ctrl-d"}}}}}}});
  state.counters["ours_p50_us"] = median(ours);
  state.counters["peer_p50_us"] = median(peer);
  state.counters["ratio"] = median(ours) / median(peer);
  state.counters["ping_p50_us"] = median(ping);
  std::error_code ec;
  fs::remove_all(dir, ec);
}
BENCHMARK(KeystrokeRoundTrip)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void NotifyFinished100M(benchmark::State& state) {
  const fs::path dir = scratch("notify");
  Bridge bridge(dir);
  const std::string task = bridge.bash(
      {{"command", "yes 'an ordinary line of build output' | head -c 104857600; echo NEEDLE-ON-THE-LAST-LINE"},
       {"background", true},
       {"compressed", false}});
  while (bridge.frame().value("type", "") != "bash_completed") {
  }
  const fs::path out = bridge.task_file(task + ".stdout");

  std::vector<double> ours, peer;
  for (auto _ : state) {
    for (int i = 0; i < 5; ++i) {
      bridge.frames.clear();
      auto t0 = Clock::now();
      json answer = bridge.request(
          {{"id", "n"}, {"command", "bash_notify"}, {"params", {{"task_id", task}, {"pattern", "NEEDLE-ON-THE-LAST-LINE"}}}});
      ours.push_back(us_since(t0) / 1000);
      if (!answer.value("success", false) || bridge.frames.empty()) throw std::runtime_error("notify: " + answer.dump());

      t0 = Clock::now();
      pid_t pid;
      std::string path = out.string();
      char* argv[] = {const_cast<char*>("grep"), const_cast<char*>("-m1"), const_cast<char*>("-b"),
                      const_cast<char*>("NEEDLE-ON-THE-LAST-LINE"), path.data(), nullptr};
      posix_spawn_file_actions_t fa;
      posix_spawn_file_actions_init(&fa);
      posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
      if (posix_spawnp(&pid, "grep", &fa, nullptr, argv, environ) != 0) throw std::runtime_error("spawn grep");
      posix_spawn_file_actions_destroy(&fa);
      ::waitpid(pid, nullptr, 0);
      peer.push_back(us_since(t0) / 1000);
    }
  }
  state.counters["ours_ms"] = median(ours);
  state.counters["peer_ms"] = median(peer);
  state.counters["ratio"] = median(ours) / median(peer);
  std::error_code ec;
  fs::remove_all(dir, ec);
}
BENCHMARK(NotifyFinished100M)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
