// Protocol round trip of the real qor binary over pipes:
//   PingRoundTrip   one request written, its response read, repeated: requests per second
//   PingPipelined   a batch of requests written ahead, responses read back: throughput bound
//   ExecToFirstPong fork+exec of the binary until the first response line has arrived
// The binary defaults to the one built beside this benchmark; QOR_BENCH_BIN overrides it.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

extern char** environ;

namespace {

const char* binary() {
  const char* env = std::getenv("QOR_BENCH_BIN");
  return env ? env : QOR_BINARY;
}

class Bridge {
 public:
  Bridge() {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    char* argv[] = {const_cast<char*>(binary()), nullptr};
    if (posix_spawn(&pid_, binary(), &fa, nullptr, argv, environ) != 0) throw std::runtime_error("spawn");
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~Bridge() {
    ::close(to_);
    int status;
    ::waitpid(pid_, &status, 0);
    ::close(from_);
  }
  void send(const std::string& s) {
    std::size_t done = 0;
    while (done < s.size()) {
      ssize_t n = ::write(to_, s.data() + done, s.size() - done);
      if (n <= 0) throw std::runtime_error("write");
      done += static_cast<std::size_t>(n);
    }
  }
  // Reads until `lines` newlines have arrived.
  void read_lines(int lines) {
    while (lines > 0) {
      if (pos_ == len_) {
        ssize_t n = ::read(from_, buf_, sizeof buf_);
        if (n <= 0) throw std::runtime_error("read");
        pos_ = 0;
        len_ = static_cast<std::size_t>(n);
      }
      const char* nl = static_cast<const char*>(std::memchr(buf_ + pos_, '\n', len_ - pos_));
      if (!nl) {
        pos_ = len_;
        continue;
      }
      pos_ = static_cast<std::size_t>(nl - buf_) + 1;
      --lines;
    }
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  char buf_[65536];
  std::size_t pos_ = 0, len_ = 0;
};

const std::string kPing = "{\"id\":\"1\",\"command\":\"ping\"}\n";

void PingRoundTrip(benchmark::State& state) {
  Bridge b;
  for (auto _ : state) {
    b.send(kPing);
    b.read_lines(1);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(PingRoundTrip)->UseRealTime();

void PingPipelined(benchmark::State& state) {
  Bridge b;
  const int batch = static_cast<int>(state.range(0));
  std::string many;
  for (int i = 0; i < batch; ++i) many += kPing;
  for (auto _ : state) {
    b.send(many);
    b.read_lines(batch);
  }
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(PingPipelined)->Arg(64)->UseRealTime();

void ExecToFirstPong(benchmark::State& state) {
  for (auto _ : state) {
    {
      Bridge b;
      b.send(kPing);
      b.read_lines(1);
      state.PauseTiming();  // the exit at end of input is not part of start-up
    }
    state.ResumeTiming();
  }
}
BENCHMARK(ExecToFirstPong)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
