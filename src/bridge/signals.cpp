#include "bridge/signals.h"

#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "support/log.h"
#include "support/error.h"

namespace qor::bridge {
namespace {

constexpr int kMaxSignal = 128;
std::array<std::atomic<bool>, kMaxSignal> g_pending{};
std::atomic<int> g_wake_fd{-1};

void on_signal(int sig) {
  int saved = errno;
  if (sig >= 0 && sig < kMaxSignal) g_pending[sig].store(true);
  int fd = g_wake_fd.load();
  if (fd >= 0) {
    char b = 1;
    [[maybe_unused]] ssize_t n = ::send(fd, &b, 1, MSG_DONTWAIT | MSG_NOSIGNAL);
  }
  errno = saved;
}

void drain(int fd) {
  char buf[64];
  while (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
  }
}

[[noreturn]] void handle(int sig, const SignalTeardowns& teardowns) {
  for (const auto& teardown : teardowns) teardown(sig);
  std::fflush(stderr);
  // _exit: static destructors must not run while the main thread is still using them.
  ::_exit(128 + sig);
}

void signal_thread(int read_fd, SignalTeardowns teardowns) {
  while (true) {
    drain(read_fd);
    for (int sig = 0; sig < kMaxSignal; ++sig) {
      if (g_pending[sig].exchange(false)) handle(sig, teardowns);
    }
    pollfd p{read_fd, POLLIN, 0};
    int r = ::poll(&p, 1, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      log::error("qor", "Unexpected error: {}", std::strerror(errno));
      return;
    }
  }
}

}  // namespace

tl::expected<void, std::string> install_signal_handling(SignalTeardowns teardowns) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    return tl::unexpected(error::os_error_text(errno));
  }
  g_wake_fd.store(fds[1]);
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  struct sigaction old_int {}, old_term {};
  if (::sigaction(SIGINT, &sa, &old_int) != 0) {
    auto err = error::os_error_text(errno);
    g_wake_fd.store(-1);
    ::close(fds[0]);
    ::close(fds[1]);
    return tl::unexpected(err);
  }
  if (::sigaction(SIGTERM, &sa, &old_term) != 0) {
    auto err = error::os_error_text(errno);
    ::sigaction(SIGINT, &old_int, nullptr);
    g_wake_fd.store(-1);
    ::close(fds[0]);
    ::close(fds[1]);
    return tl::unexpected(err);
  }
  // Detached on purpose: a signal must end the process with 128 + its number until the very
  // last instant, shutdown included, so this thread is never stopped. It touches only state that
  // lives as long as the process (the pending flags, the socket, its own teardown handles).
  std::thread(signal_thread, fds[0], std::move(teardowns)).detach();
  return {};
}

}  // namespace qor::bridge
