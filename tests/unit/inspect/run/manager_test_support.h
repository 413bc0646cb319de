// Helpers for the inspection manager's tests: a child process that runs a check without root's
// right to read and write everything, and the hex digits of raw bytes.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <string_view>

#include "quiet_fork.h"

namespace qor::inspect::manager::test {

// Runs `check` in a forked child as the unprivileged user 65534 (when this process is root) and
// returns its result: the child's exit code, or -1 when it could not run or died of a signal.
// File modes then mean what they say, which they do not for root.
inline int run_unprivileged(const std::function<int()>& check) {
  const pid_t pid = qor::test::fork_when_quiet();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(120);
    ::_exit(check());
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// The bytes that 64 hex digits stand for.
inline std::string unhex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

}  // namespace qor::inspect::manager::test
