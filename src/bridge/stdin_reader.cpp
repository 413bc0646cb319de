#include "bridge/stdin_reader.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <unistd.h>

#include "support/log_ctx.h"

namespace qor::bridge {

void read_lines(int fd, const Sender<StdinItem>& tx) {
  std::string pending;
  std::size_t scanned = 0;  // bytes of `pending` already known to hold no "\n"
  char buf[65536];
  // Only a line that ended in "\n" loses the "\r" before it.
  auto emit_terminated = [&](std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return tx.send(StdinItem{std::move(line)});
  };
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EBADF) break;  // standard input not open counts as end of input
      if (!tx.send(StdinItem{ReadError{fmt::format("{} (os error {})", std::strerror(errno), errno)}})) return;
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

void start_stdin_reader(Sender<StdinItem> tx) {
  std::thread([tx = std::move(tx)]() mutable {
    read_lines(0, tx);
    tx = Sender<StdinItem>();  // closes the channel: end of input
  }).detach();
}

}  // namespace qor::bridge
