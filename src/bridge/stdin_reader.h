// The stdin reader: turns standard input into a stream of lines on a channel, so the request
// loop can wait for a line with a time-out and run its idle tick in between.
//
// Lines are delivered as raw bytes (without "\n" and one "\r" before it); checking that a line is
// valid UTF-8 is the loop's job, so one bad line cannot end the stream. A line has no length
// limit. The thread ends at end of input (the channel then closes) or when the receiver is gone.
#pragma once

#include <string>
#include <variant>

#include "support/channel.h"

namespace qor::bridge {

struct ReadError {
  std::string message;
};

using StdinItem = std::variant<std::string, ReadError>;

// Reads `fd` to its end, sending one item per line. Runs on the caller's thread.
void read_lines(int fd, const Sender<StdinItem>& tx);

// Starts the reader thread over standard input (detached: it may block in read() at exit).
void start_stdin_reader(Sender<StdinItem> tx);

}  // namespace qor::bridge
