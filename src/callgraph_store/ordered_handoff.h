// Results made on the build pool in any order and taken on one thread in item order. At most
// `window` items (and, with a budget, about that many bytes) are made ahead of the taker; the item
// the taker needs next is always let through, so the handoff never stalls however large it is.
// Each side is woken only when it waits for the other: a wake-up per item would cost more than
// many an item's work.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace qor::callgraph_store {

template <class T>
class OrderedHandoff {
 public:
  explicit OrderedHandoff(std::size_t window, std::uint64_t budget_bytes = std::numeric_limits<std::uint64_t>::max())
      : window_(window), budget_(budget_bytes), slots_(window), sizes_(window) {}

  // On a making thread, before making `item` of `size` bytes; false once the taker stopped.
  bool wait_for_room(std::size_t item, std::uint64_t size = 0) {
    std::unique_lock lock(mutex_);
    auto fits = [&] {
      return stopped_ || (item < taken_ + window_ && (item == taken_ || in_flight_ + size <= budget_));
    };
    if (!fits()) {
      ++room_waiters_;
      room_.wait(lock, fits);
      --room_waiters_;
    }
    if (stopped_) return false;
    in_flight_ += size;
    sizes_[item % window_] = size;
    return true;
  }

  void put(std::size_t item, T value) {
    bool wake = false;
    {
      std::lock_guard lock(mutex_);
      slots_[item % window_] = std::move(value);
      wake = awaited_ == item;
    }
    if (wake) ready_.notify_one();
  }

  // On the taking thread, for items 0, 1, 2... in turn. When `item` is not made yet, and with
  // `ahead`, the taker waits until the `ahead` items after it are made too (each of which must come,
  // and none of which may be held back by a budget): a taker with little to do per item is woken
  // once per run of items rather than once per item.
  T take(std::size_t item, std::size_t ahead = 0) {
    bool wake = false;
    std::unique_lock lock(mutex_);
    std::optional<T>& slot = slots_[item % window_];
    if (!slot) {
      for (const std::size_t wanted : {item + std::min(ahead, window_ - 1), item}) {
        std::optional<T>& awaited = slots_[wanted % window_];
        if (awaited) continue;
        awaited_ = wanted;
        ready_.wait(lock, [&] { return awaited.has_value(); });
      }
      awaited_ = kNobody;
    }
    T value = std::move(*slot);
    slot.reset();
    in_flight_ -= sizes_[item % window_];
    taken_ = item + 1;
    wake = room_waiters_ > 0;
    lock.unlock();
    if (wake) room_.notify_all();
    return value;
  }

  // On the taking thread: whether take(item) would answer without waiting.
  bool ready(std::size_t item) {
    std::lock_guard lock(mutex_);
    return slots_[item % window_].has_value();
  }

  // The taker wants nothing more: every waiting and later maker gives up.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    room_.notify_all();
  }

 private:
  static constexpr std::size_t kNobody = std::numeric_limits<std::size_t>::max();

  const std::size_t window_;
  const std::uint64_t budget_;
  std::mutex mutex_;
  std::condition_variable ready_, room_;
  std::vector<std::optional<T>> slots_;  // item i in slot i % window
  std::vector<std::uint64_t> sizes_;     // the bytes item i was admitted with, likewise
  std::uint64_t in_flight_ = 0;          // admitted and not yet taken
  std::size_t taken_ = 0;
  std::size_t awaited_ = kNobody;  // the item the taker waits for
  std::size_t room_waiters_ = 0;
  bool stopped_ = false;
};

}  // namespace qor::callgraph_store
