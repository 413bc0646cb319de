/*
 * Writes whole lines to a descriptor under one mutex. A Lock holds the mutex for its lifetime;
 * write_line passes the line through the shared buffer and flush_locked empties that with write
 * calls. The frame sink takes such a lock for each frame and raises the shutdown flag if the
 * writer is poisoned or the write fails.
 */
#include "support/stdout_writer.h"

#include <cerrno>
#include <cstring>
#include <exception>
#include <unistd.h>

#include "support/log.h"
#include "support/error.h"

namespace qor::bridge {

StdoutWriter::StdoutWriter(int fd) : fd_(fd) { buffer_.reserve(kBufferSize); }

StdoutWriter::Lock::Lock(StdoutWriter& w) : writer_(w), lk_(w.mu_), uncaught_(std::uncaught_exceptions()) {}

StdoutWriter::Lock::~Lock() {
  // Comparing counts, not just asking whether an exception is in flight, keeps a lock taken during
  // unwinding from poisoning a healthy writer. The body runs before lk_ is released, so the flag
  // is set under the mutex.
  if (std::uncaught_exceptions() > uncaught_) writer_.poisoned_ = true;
}

tl::expected<void, std::string> StdoutWriter::Lock::write_line(std::string_view line) {
  auto& w = writer_;
  // Fill the buffer and write it out whenever it is full; the line is flushed whole at the end.
  while (!line.empty()) {
    std::size_t room = kBufferSize - w.buffer_.size();
    std::size_t take = std::min(room, line.size());
    w.buffer_.append(line.substr(0, take));
    line.remove_prefix(take);
    if (w.buffer_.size() == kBufferSize) {
      if (auto r = w.flush_locked(); !r) return r;
    }
  }
  return w.flush_locked();
}

tl::expected<void, std::string> StdoutWriter::flush_locked() {
  std::size_t done = 0;
  while (done < buffer_.size()) {
    // write may take only part of the bytes, so the loop goes on from `done`; an interrupted call
    // is repeated.
    ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::string err = error::os_error_text(errno);
      // Drops the bytes already written, so they cannot be sent twice.
      buffer_.erase(0, done);
      return tl::unexpected(std::move(err));
    }
    done += static_cast<std::size_t>(n);
  }
  buffer_.clear();
  return {};
}

FrameSink make_frame_sink(std::shared_ptr<StdoutWriter> writer, ShutdownFlag shutdown) {
  return [writer = std::move(writer), shutdown = std::move(shutdown)](PushFrame frame) {
    std::string line = std::move(frame.line);
    line += '\n';
    StdoutWriter::Lock lock(*writer);
    if (lock.poisoned()) {
      log::error("qor", "stdout push frame lock poisoned; shutting down bridge");
      shutdown->exchange(true);
      return;
    }
    if (auto r = lock.write_line(line); !r) {
      log::error("qor", "stdout push frame write error: {}; shutting down bridge", r.error());
      shutdown->exchange(true);
    }
  };
}

void FrameSinkSlot::install(FrameSink sink) {
  std::lock_guard lk(mu_);
  sink_ = std::move(sink);
}

std::optional<FrameSink> FrameSinkSlot::get() const {
  std::lock_guard lk(mu_);
  return sink_;
}

}  // namespace qor::bridge
