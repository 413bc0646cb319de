#include "bridge/stdin_reader.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "support/log_ctx.h"
#include "support/error.h"

namespace qor::bridge {

void read_lines(int fd, const Sender<StdinItem>& tx, int stop_fd) {
  std::string pending;
  std::size_t scanned = 0;  // bytes of `pending` already known to hold no "\n"
  char buf[65536];
  // Only a line that ended in "\n" loses the "\r" before it.
  auto emit_terminated = [&](std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return tx.send(StdinItem{std::move(line)});
  };
  while (true) {
    if (stop_fd >= 0) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
      } else if (fds[1].revents != 0) {
        return;
      }
    }
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EBADF) break;  // standard input not open counts as end of input
      if (!tx.send(StdinItem{ReadError{error::os_error_text(errno)}})) return;
      continue;
    }
    if (n == 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t start = 0;
    while (true) {
      std::size_t nl = pending.find('\n', std::max(start, scanned));
      if (nl == std::string::npos) break;
      if (!emit_terminated(pending.substr(start, nl - start))) return;
      start = nl + 1;
    }
    pending.erase(0, start);
    scanned = pending.size();
  }
  if (!pending.empty()) tx.send(StdinItem{std::move(pending)});
}

StdinReader::StdinReader(Sender<StdinItem> tx) {
  if (::pipe2(stop_, O_CLOEXEC) != 0) stop_[0] = stop_[1] = -1;  // then it cannot be stopped early
  thread_ = std::thread([tx = std::move(tx), stop_fd = stop_[0]]() mutable {
    read_lines(0, tx, stop_fd);
    tx = Sender<StdinItem>();  // closes the channel: end of input
  });
}

StdinReader::~StdinReader() {
  if (stop_[1] >= 0) ::close(stop_[1]);  // the read end sees end of file: the reader stops
  if (thread_.joinable()) {
    if (stop_[1] >= 0) {
      thread_.join();
    } else {
      thread_.detach();  // without a stop pipe it may wait in read() for ever
    }
  }
  if (stop_[0] >= 0) ::close(stop_[0]);
}

}  // namespace qor::bridge
