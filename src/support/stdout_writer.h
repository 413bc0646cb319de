// StdoutWriter: the one writer over standard output. Responses and push frames are written under
// its mutex, each whole line with its flush, so lines never interleave.
//
// Threading: any thread may write. A thread that fails (throws) while holding the lock leaves the
// writer poisoned; every later line is then refused, because a half-written line may sit in the
// stream. The FrameSink is the shared callable through which producers on any thread emit frames;
// a frame that cannot be written sets the bridge-shutdown flag, which the request loop obeys.
//
// In support, like push_frame.h, so that the context and the producers below the bridge can hold
// the writer and the sink slot; the request loop and start-up remain their owners.
#pragma once

#include <tl/expected.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "support/push_frame.h"

namespace qor::bridge {

class StdoutWriter {
 public:
  static constexpr std::size_t kBufferSize = 8192;

  explicit StdoutWriter(int fd = 1);

  // Holds the writer for one line; poisons the writer when destroyed by a propagating exception.
  class Lock {
   public:
    explicit Lock(StdoutWriter& w);
    ~Lock();
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    bool poisoned() const { return writer_.poisoned_; }
    // Buffers `line` (which must end in "\n") and flushes it to the descriptor.
    tl::expected<void, std::string> write_line(std::string_view line);

   private:
    StdoutWriter& writer_;
    std::unique_lock<std::mutex> lk_;
    int uncaught_;
  };

 private:
  tl::expected<void, std::string> flush_locked();
  int fd_;
  std::mutex mu_;
  bool poisoned_ = false;
  std::string buffer_;
};

using ShutdownFlag = std::shared_ptr<std::atomic<bool>>;
using FrameSink = std::function<void(PushFrame)>;

// The sink over `writer`: writes each frame as one line, or logs the failure and sets `shutdown`.
FrameSink make_frame_sink(std::shared_ptr<StdoutWriter> writer, ShutdownFlag shutdown);

// A mutex-guarded optional sink, shared by the context and the threads that read it later.
class FrameSinkSlot {
 public:
  void install(FrameSink sink);
  std::optional<FrameSink> get() const;

 private:
  mutable std::mutex mu_;
  std::optional<FrameSink> sink_;
};

}  // namespace qor::bridge
