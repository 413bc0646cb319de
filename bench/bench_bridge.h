// A qor bridge run as a child over two pipes, for benchmarks that measure what a harness sees.
// The binary is the one built beside the benchmarks unless QOR_BENCH_BIN names another.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace qor::bench {

inline const char* bridge_binary() {
  const char* env = std::getenv("QOR_BENCH_BIN");
  return env ? env : QOR_BINARY;
}

class ChildBridge {
 public:
  // `env` empty: the benchmark's own environment; otherwise exactly these "NAME=value" entries.
  explicit ChildBridge(std::vector<std::string> env = {}) : env_(std::move(env)) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::vector<char*> envp;
    for (auto& e : env_) envp.push_back(e.data());
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(bridge_binary()), nullptr};
    int rc = posix_spawn(&pid_, bridge_binary(), &fa, nullptr, argv, env_.empty() ? environ : envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    if (rc != 0) throw std::runtime_error("spawn");
    to_ = in[1];
    from_ = out[0];
  }
  ~ChildBridge() {
    ::close(to_);
    int status;
    ::waitpid(pid_, &status, 0);
    ::close(from_);
  }
  ChildBridge(const ChildBridge&) = delete;
  ChildBridge& operator=(const ChildBridge&) = delete;

  pid_t pid() const { return pid_; }

  void send(const std::string& s) {
    std::size_t done = 0;
    while (done < s.size()) {
      ssize_t n = ::write(to_, s.data() + done, s.size() - done);
      if (n <= 0) throw std::runtime_error("write");
      done += static_cast<std::size_t>(n);
    }
  }

  // The next line, without its newline.
  std::string read_line() {
    std::string line;
    for (;;) {
      if (pos_ == len_) {
        ssize_t n = ::read(from_, buf_, sizeof buf_);
        if (n <= 0) throw std::runtime_error("read");
        pos_ = 0;
        len_ = static_cast<std::size_t>(n);
      }
      const char* start = buf_ + pos_;
      const char* nl = static_cast<const char*>(std::memchr(start, '\n', len_ - pos_));
      if (!nl) {
        line.append(start, len_ - pos_);
        pos_ = len_;
        continue;
      }
      line.append(start, static_cast<std::size_t>(nl - start));
      pos_ = static_cast<std::size_t>(nl - buf_) + 1;
      return line;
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
  std::vector<std::string> env_;
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  char buf_[65536];
  std::size_t pos_ = 0, len_ = 0;
};

// The CPU time (user + system) a process has used so far, in milliseconds, as /proc counts it (to
// the clock tick).
inline double process_cpu_ms(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return static_cast<double>(utime + stime) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace qor::bench
