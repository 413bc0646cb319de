// The stdin reader: turns standard input into a stream of lines on a channel, so the request
// loop can wait for a line with a time-out and run its idle tick in between.
//
// Lines are delivered as raw bytes (without "\n" and one "\r" before it); checking that a line is
// valid UTF-8 is the loop's job, so one bad line cannot end the stream. A line has no length
// limit. The thread ends at end of input (the channel then closes) or when the receiver is gone.
#pragma once

#include <string>
#include <thread>
#include <variant>

#include "support/channel.h"

namespace qor::bridge {

struct ReadError {
  std::string message;
};

using StdinItem = std::variant<std::string, ReadError>;

// Reads `fd` to its end, sending one item per line. Runs on the caller's thread. When `stop_fd`
// is given, a byte (or end of file) on it ends the reading early, even while `fd` has nothing.
void read_lines(int fd, const Sender<StdinItem>& tx, int stop_fd = -1);

// The reader thread over standard input. Its end (the bridge's shutdown) stops the thread, which
// may be waiting for input that never comes, and joins it.
class StdinReader {
 public:
  explicit StdinReader(Sender<StdinItem> tx);
  ~StdinReader();
  StdinReader(const StdinReader&) = delete;
  StdinReader& operator=(const StdinReader&) = delete;

 private:
  int stop_[2] = {-1, -1};  // a pipe: the destructor closes the write end
  std::thread thread_;
};

}  // namespace qor::bridge
