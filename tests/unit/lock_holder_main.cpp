// A second process for the lock tests: takes the lock file named by argv[1], waiting at most
// argv[2] ms, prints "acquired" (or "failed: <why>"), holds it until stdin closes, then releases
// it and prints "released".
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "support/fs_lock.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  auto lock = qor::fs_lock::FsLock::acquire(argv[1], std::chrono::milliseconds(std::atoi(argv[2])));
  if (!lock) {
    std::printf("failed: %s\n", lock.error().message().c_str());
    std::fflush(stdout);
    return 1;
  }
  std::printf("acquired\n");
  std::fflush(stdout);
  char buf[64];
  while (::read(0, buf, sizeof buf) > 0) {
  }
  std::optional<qor::fs_lock::FsLock> held(std::move(*lock));
  held.reset();
  std::printf("released\n");
  std::fflush(stdout);
  return 0;
}
