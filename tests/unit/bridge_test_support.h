// Small helpers shared by the bridge-core unit tests: capturing finished log lines, and pipes
// standing in for standard input and output.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "support/log.h"
#include "temp_dir.h"

namespace qor::test {

// Collects every finished log line while alive. The logger is process-wide, so the capture
// installs its own filter and switches logging off again when it ends.
class LogCapture {
 public:
  explicit LogCapture(std::string_view filter = "trace") {
    clear();
    log::set_sink_for_test(&LogCapture::sink);
    log::init_with_filter(filter);
  }
  ~LogCapture() {
    log::init_with_filter("off");
    log::set_sink_for_test(nullptr);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  static std::vector<std::string> lines() {
    std::lock_guard lk(mu());
    return store();
  }
  static bool has_line(std::string_view line) {
    auto all = lines();
    return std::find(all.begin(), all.end(), line) != all.end();
  }
  static bool any_contains(std::string_view needle) {
    auto all = lines();
    return std::any_of(all.begin(), all.end(), [&](const std::string& l) { return l.find(needle) != std::string::npos; });
  }
  static void clear() {
    std::lock_guard lk(mu());
    store().clear();
  }

 private:
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& store() {
    static std::vector<std::string> s;
    return s;
  }
  static void sink(std::string_view line) {
    std::lock_guard lk(mu());
    store().emplace_back(line);
  }
};

// A pipe whose ends close with the object. Writing to a pipe whose reader is gone must fail
// with EPIPE rather than kill the test process, as in the bridge itself.
class Pipe {
 public:
  Pipe() {
    ::signal(SIGPIPE, SIG_IGN);
    int fds[2];
    if (::pipe(fds) == 0) {
      read_fd = fds[0];
      write_fd = fds[1];
    }
  }
  ~Pipe() {
    close_read();
    close_write();
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  void close_read() {
    if (read_fd >= 0) ::close(read_fd);
    read_fd = -1;
  }
  void close_write() {
    if (write_fd >= 0) ::close(write_fd);
    write_fd = -1;
  }
  bool write_all(std::string_view bytes) const {
    while (!bytes.empty()) {
      ssize_t n = ::write(write_fd, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Reads until end of input (the write end must be closed by then).
  std::string read_all() const { return drain(); }
  // What is in the pipe right now, without waiting for more.
  std::string read_available() const {
    int flags = ::fcntl(read_fd, F_GETFL);
    ::fcntl(read_fd, F_SETFL, flags | O_NONBLOCK);
    std::string out = drain();
    ::fcntl(read_fd, F_SETFL, flags);
    return out;
  }
  // Reads until end of input, or until nothing more is there on a non-blocking descriptor.
  std::string drain() const {
    std::string out;
    char buf[65536];
    while (true) {
      ssize_t n = ::read(read_fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

  int read_fd = -1;
  int write_fd = -1;
};

// True once `pid` is gone or a zombie waiting for its new parent; waits up to five seconds.
inline bool process_gone(pid_t pid) {
  for (int i = 0; i < 500; ++i) {
    if (::kill(pid, 0) != 0) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Splits output into lines, each without its "\n"; a final piece without "\n" is kept as is.
inline std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    if (nl == std::string_view::npos) {
      out.emplace_back(text);
      break;
    }
    out.emplace_back(text.substr(0, nl));
    text.remove_prefix(nl + 1);
  }
  return out;
}

}  // namespace qor::test
