// Channel<T>: the one multi-producer, single-consumer queue that carries work results between
// threads (stdin lines, build results, watcher events, warnings).
//
// Unbounded: `send` never blocks. The channel closes when the last Sender is destroyed (the
// receiver then drains what is queued and sees Closed) or when the Receiver is destroyed (every
// later `send` fails). Senders may be copied to any thread; one Receiver exists per channel and
// belongs to one thread at a time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace qor {

namespace detail {
template <class T>
struct ChannelState {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<T> queue;
  std::size_t senders = 0;
  bool receiver_alive = true;
};
}  // namespace detail

enum class RecvStatus { Value, Timeout, Closed };

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) { attach(); }
  Sender(const Sender& o) : state_(o.state_) { attach(); }
  Sender(Sender&& o) noexcept : state_(std::move(o.state_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(state_, o.state_);
    return *this;
  }
  ~Sender() { detach(); }

  // False when the receiver is gone (or this sender is empty); the value is dropped then.
  bool send(T value) const {
    if (!state_) return false;
    {
      std::lock_guard lk(state_->mu);
      if (!state_->receiver_alive) return false;
      state_->queue.push_back(std::move(value));
    }
    state_->cv.notify_one();
    return true;
  }

  explicit operator bool() const { return static_cast<bool>(state_); }

 private:
  void attach() {
    if (!state_) return;
    std::lock_guard lk(state_->mu);
    ++state_->senders;
  }
  void detach() {
    if (!state_) return;
    bool closed;
    {
      std::lock_guard lk(state_->mu);
      closed = --state_->senders == 0;
    }
    if (closed) state_->cv.notify_all();
    state_.reset();
  }
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      release();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { release(); }

  // Blocks until a value arrives or every sender is gone.
  std::optional<T> recv() {
    std::unique_lock lk(state_->mu);
    state_->cv.wait(lk, [&] { return !state_->queue.empty() || state_->senders == 0; });
    return pop_locked();
  }

  // Waits until `deadline` at most. `out` receives the value when the status is Value.
  template <class Clock, class Dur>
  RecvStatus recv_until(std::chrono::time_point<Clock, Dur> deadline, std::optional<T>& out) {
    std::unique_lock lk(state_->mu);
    if (!state_->cv.wait_until(lk, deadline, [&] { return !state_->queue.empty() || state_->senders == 0; })) {
      return RecvStatus::Timeout;
    }
    out = pop_locked();
    return out ? RecvStatus::Value : RecvStatus::Closed;
  }

  // Never blocks: a queued value, or nothing (Timeout when senders remain, Closed otherwise).
  RecvStatus try_recv(std::optional<T>& out) {
    std::lock_guard lk(state_->mu);
    if (state_->queue.empty()) return state_->senders == 0 ? RecvStatus::Closed : RecvStatus::Timeout;
    out = pop_locked();
    return RecvStatus::Value;
  }

  explicit operator bool() const { return static_cast<bool>(state_); }

 private:
  std::optional<T> pop_locked() {
    if (state_->queue.empty()) return std::nullopt;
    T v = std::move(state_->queue.front());
    state_->queue.pop_front();
    return v;
  }
  void release() {
    if (!state_) return;
    std::lock_guard lk(state_->mu);
    state_->receiver_alive = false;
    state_->queue.clear();
  }
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto state = std::make_shared<detail::ChannelState<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace qor
