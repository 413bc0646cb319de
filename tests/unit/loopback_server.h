// A Python test server on 127.0.0.1 run as a child: the script prints its port on the first line
// of its output and serves until killed. The server's process group is killed with the object.
// Used by unit tests and benchmarks alike, so it reports failure as port 0 rather than through
// a test framework.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/process.h"

namespace qor::test {

class LoopbackServer {
 public:
  LoopbackServer(const std::string& script, std::vector<std::string> args) {
    args.insert(args.begin(), script);
    auto child = process::spawn_piped("/usr/bin/python3", args);
    if (!child) return;
    child_ = *child;
    ::close(child_.stdin_fd);
    std::string line;
    char c;
    while (::read(child_.stdout_fd, &c, 1) == 1 && c != '\n') line += c;
    port_ = std::atoi(line.c_str());
  }
  ~LoopbackServer() { stop(); }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  void stop() {
    if (child_.pid <= 0) return;
    ::kill(-child_.pid, SIGKILL);
    ::waitpid(child_.pid, nullptr, 0);
    ::close(child_.stdout_fd);
    ::close(child_.stderr_fd);
    child_.pid = -1;
  }
  int port() const { return port_; }  // 0 when the server did not start

 private:
  process::PipedChild child_;
  int port_ = 0;
};

}  // namespace qor::test
