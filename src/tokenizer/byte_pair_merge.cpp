#include "tokenizer/byte_pair_merge.h"

#include <algorithm>
#include <vector>

#include "tokenizer/vocabulary_index.h"

namespace qor::tokenizer::claude {

namespace {

constexpr std::uint32_t kAbsent = 0xFFFF'FFFF;

// A 4-ary min-heap of (pair id << 32 | segment start) that knows where each start sits, so a
// segment's pair can be changed or removed in place: no stale entries pile up, and the heap never
// holds more than one entry per segment.
class PairHeap {
 public:
  void reset(std::uint32_t n) {
    keys_.clear();
    slot_.assign(n, kAbsent);
  }
  void push_unordered(std::uint64_t key) {
    slot_[static_cast<std::uint32_t>(key)] = static_cast<std::uint32_t>(keys_.size());
    keys_.push_back(key);
  }
  void heapify() {
    for (std::size_t i = keys_.size() / 4 + 1; i-- > 0;) down(i);
  }
  bool empty() const { return keys_.empty(); }
  std::uint64_t top() const { return keys_[0]; }

  // Sets the pair id of `start`; no_id takes the segment out.
  void set(std::uint32_t start, std::uint32_t id) {
    std::uint32_t at = slot_[start];
    if (id == no_id) {
      if (at != kAbsent) erase_at(at);
      return;
    }
    std::uint64_t key = (std::uint64_t(id) << 32) | start;
    if (at == kAbsent) {
      push_unordered(key);
      up(keys_.size() - 1);
      return;
    }
    std::uint64_t old = keys_[at];
    keys_[at] = key;
    if (key < old) up(at);
    else down(at);
  }

 private:
  void place(std::size_t i, std::uint64_t key) {
    keys_[i] = key;
    slot_[static_cast<std::uint32_t>(key)] = static_cast<std::uint32_t>(i);
  }
  void up(std::size_t i) {
    std::uint64_t key = keys_[i];
    while (i > 0) {
      std::size_t parent = (i - 1) / 4;
      if (keys_[parent] <= key) break;
      place(i, keys_[parent]);
      i = parent;
    }
    place(i, key);
  }
  void down(std::size_t i) {
    const std::size_t n = keys_.size();
    if (i >= n) return;
    std::uint64_t key = keys_[i];
    for (;;) {
      std::size_t first = 4 * i + 1;
      if (first >= n) break;
      std::size_t best = first;
      std::size_t last = std::min(first + 4, n);
      for (std::size_t c = first + 1; c < last; ++c)
        if (keys_[c] < keys_[best]) best = c;
      if (keys_[best] >= key) break;
      place(i, keys_[best]);
      i = best;
    }
    place(i, key);
  }
  void erase_at(std::uint32_t at) {
    slot_[static_cast<std::uint32_t>(keys_[at])] = kAbsent;
    std::uint64_t last = keys_.back();
    keys_.pop_back();
    if (at == keys_.size()) return;
    std::uint64_t old = keys_[at];
    place(at, last);
    if (last < old) up(at);
    else down(at);
  }

  std::vector<std::uint64_t> keys_;
  std::vector<std::uint32_t> slot_;  // slot_[start]: where start's key is, or kAbsent
};

// Per-thread buffers, reused so that the many short pieces of a text allocate nothing.
struct Scratch {
  std::vector<std::uint32_t> next;  // next[s]: start of the segment after the one starting at s
  std::vector<std::uint32_t> prev;  // prev[s]: start of the segment before it
  PairHeap heap;
};

}  // namespace

std::uint64_t merge_count(std::string_view piece) {
  const auto n = static_cast<std::uint32_t>(piece.size());
  if (n <= 1) return n;
  thread_local Scratch s;
  s.next.resize(n);
  s.prev.resize(n);
  s.heap.reset(n);

  // The id of the segment starting at `start` joined with its successor.
  auto pair_id = [&](std::uint32_t start) -> std::uint32_t {
    std::uint32_t second = s.next[start];
    if (second >= n) return no_id;
    return any_id(piece.substr(start, s.next[second] - start));
  };

  for (std::uint32_t i = 0; i < n; ++i) {
    s.next[i] = i + 1;
    s.prev[i] = i - 1;  // wraps for 0; never read there
  }
  for (std::uint32_t i = 0; i + 1 < n; ++i) {
    std::uint32_t id = pair_id(i);
    if (id != no_id) s.heap.push_unordered((std::uint64_t(id) << 32) | i);
  }
  s.heap.heapify();

  // The heap holds exactly the live segments whose pair with their successor is an entry, keyed
  // by (id, start): its top is the lowest id, and among equal ids the leftmost pair.
  std::uint64_t segments = n;
  while (!s.heap.empty()) {
    auto start = static_cast<std::uint32_t>(s.heap.top());
    std::uint32_t gone = s.next[start];
    s.heap.set(gone, no_id);
    s.next[start] = s.next[gone];
    if (s.next[start] < n) s.prev[s.next[start]] = start;
    --segments;

    s.heap.set(start, pair_id(start));
    if (start > 0) {
      std::uint32_t left = s.prev[start];
      s.heap.set(left, pair_id(left));
    }
  }
  // Every segment is a single byte or the product of a merge, and both have an id: each counts 1.
  return segments;
}

}  // namespace qor::tokenizer::claude
