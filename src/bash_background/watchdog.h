// The watchdog: one thread that keeps background tasks moving without any request. Twice a second
// (and at once when woken) it sweeps the live tasks; once a minute it forgets tasks that ended
// over an hour ago and were reported, with their files. The steps themselves are the registry's
// (`sweep`, `discard_expired`); this is the thread, its wake-up channel and its stop.
//
// Ownership: held by the registry; the thread holds the registry (a shared_ptr) until it ends, so
// `stop` ends and joins it: a thread left running would go on through static destruction.
//
// Threading: `start` and `stop` take the watchdog's mutex, which is taken under no other lock and
// takes none inside; `wake` and `stopping` take no lock.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

#include "support/channel.h"

namespace qor::bash_background {

class BgTaskRegistry;

class Watchdog {
 public:
  Watchdog();
  // Joins the thread, unless this is the thread itself letting go of the registry's last reference.
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // Starts the thread once, holding `registry`; never once stopping.
  void start(BgTaskRegistry& registry);
  // Wakes the thread early; wake-ups that pile up before it looks count as one.
  void wake();
  // What a pseudo-terminal task's threads wake the thread with.
  const Sender<char>& waker() const { return wake_tx_; }
  bool stopping() const { return stopping_.load(); }
  // Ends the thread after the sweep under way, if any, and joins it.
  void stop();

 private:
  Sender<char> wake_tx_;
  // Goes to the thread when that starts.
  std::optional<Receiver<char>> wake_rx_;
  std::mutex mu_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
};

}  // namespace qor::bash_background
