// StatusNotifier: turns published status snapshots into "status_changed" frames, at most one per
// second. A burst of publications within a second yields one frame carrying the last snapshot,
// sent one second after the first; nothing is sent without a publication.
//
// Threading: `publish` is called on the main thread; the notifier's own thread (started by the
// first publication) shares only the snapshot slot, the wake-up channel and the frame-sink slot. The
// destructor closes the channel, which ends the thread, and joins it; a frame still waiting out
// its second is dropped.
#pragma once

#include <nlohmann/json.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "support/push_frame.h"
#include "support/stdout_writer.h"
#include "support/channel.h"

namespace qor::context {

// The "status_changed" frame: the status snapshot without its session-specific parts.
struct StatusChangedFrame {
  std::optional<std::string> session_id;
  nlohmann::json snapshot;
};

bridge::PushFrame to_frame(const StatusChangedFrame& f);

class StatusNotifier {
 public:
  explicit StatusNotifier(std::shared_ptr<bridge::FrameSinkSlot> sinks);
  ~StatusNotifier();
  StatusNotifier(const StatusNotifier&) = delete;
  StatusNotifier& operator=(const StatusNotifier&) = delete;
  void publish(nlohmann::json snapshot);

 private:
  struct Slot {
    std::mutex mu;
    std::optional<nlohmann::json> latest;
  };
  void start();

  std::shared_ptr<bridge::FrameSinkSlot> sinks_;
  Sender<bool> wake_;
  std::shared_ptr<Slot> slot_;
  std::thread thread_;
};

}  // namespace qor::context
