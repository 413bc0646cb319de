/*
 * Runs a thread that turns wake-up signals into frames. publish stores the snapshot before it
 * signals, so the thread finds it on waking; the signal carries no data, and a newer snapshot
 * overwrites one not yet sent.
 */
#include "context/status_notifier.h"

#include <chrono>
#include <thread>

#include "support/json_writer.h"

namespace qor::context {

bridge::PushFrame to_frame(const StatusChangedFrame& f) {
  bridge::PushFrame out;
  json_writer::ObjectWriter(out.line)
      .member("type", "status_changed")
      .nullable("session_id", f.session_id)
      .member("snapshot", f.snapshot);
  return out;
}

StatusNotifier::StatusNotifier(std::shared_ptr<bridge::FrameSinkSlot> sinks)
    : sinks_(std::move(sinks)), slot_(std::make_shared<Slot>()) {}

void StatusNotifier::start() {
  auto [tx, rx] = make_channel<bool>();
  wake_ = std::move(tx);
  // The thread holds its own shares of the slot and sinks and does not use this.
  thread_ = std::thread([rx = std::move(rx), slot = slot_, sinks = sinks_]() mutable {
    while (rx.recv()) {
      // Absorb the rest of the burst for one second.
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
      std::optional<bool> more;
      RecvStatus st;
      // The deadline is fixed at the first signal, so steady publications cannot postpone the
      // frame: signals at 0, 0.4 and 0.9 seconds give one frame at 1 second.
      while ((st = rx.recv_until(deadline, more)) == RecvStatus::Value) {
      }
      if (st == RecvStatus::Closed) return;
      std::optional<nlohmann::json> snapshot;
      {
        std::lock_guard lk(slot->mu);
        // Swapping empties the slot, so a later signal without a new snapshot sends nothing.
        snapshot.swap(slot->latest);
      }
      if (!snapshot) continue;
      auto sink = sinks->get();
      if (!sink) continue;
      // Session-specific parts never reach the frame.
      if (snapshot->is_object()) {
        snapshot->erase("session");
        auto comp = snapshot->find("compression");
        if (comp != snapshot->end() && comp->is_object()) comp->erase("session");
      }
      (*sink)(to_frame(StatusChangedFrame{std::nullopt, std::move(*snapshot)}));
    }
  });
}

StatusNotifier::~StatusNotifier() {
  wake_ = Sender<bool>();  // the last sender: the thread sees the channel close and ends
  if (thread_.joinable()) thread_.join();
}

void StatusNotifier::publish(nlohmann::json snapshot) {
  if (!thread_.joinable()) start();
  {
    std::lock_guard lk(slot_->mu);
    slot_->latest = std::move(snapshot);
  }
  wake_.send(true);
}

}  // namespace qor::context
