// fork() for a test whose child runs this process's code instead of exec'ing at once.
//
// The sanitizers' allocator in this toolchain takes no locks across fork: a thread that is inside
// it at that instant leaves its lock held in the child, whose first allocation then waits for ever.
// So the fork waits (2 s at most) until every other thread has been asleep for two polls running;
// a sleeping thread is not inside the allocator.
#pragma once

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace qor::test {

inline bool other_threads_asleep() {
  const std::string self = std::to_string(::syscall(SYS_gettid));
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    if (entry.path().filename() == self) continue;
    std::ifstream in(entry.path() / "stat");
    std::string line;
    std::getline(in, line);
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size()) continue;  // the thread has gone
    const char state = line[close + 2];
    if (state == 'R' || state == 'D') return false;
  }
  return true;
}

inline pid_t fork_when_quiet() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (int quiet = 0; quiet < 2 && std::chrono::steady_clock::now() < deadline;) {
    quiet = other_threads_asleep() ? quiet + 1 : 0;
    if (quiet < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return ::fork();
}

}  // namespace qor::test
