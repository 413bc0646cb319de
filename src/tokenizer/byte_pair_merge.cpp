#include "tokenizer/byte_pair_merge.h"

#include <algorithm>
#include <array>
#include <bit>
#include <functional>
#include <vector>

#include "tokenizer/vocabulary_index.h"

namespace qor::tokenizer::claude {

namespace {

// Ids are below 65,536, so pending pairs can be kept in one bucket per id. The lowest non-empty
// bucket is found through a two-level bitmap; within a bucket the lowest start wins.
constexpr std::size_t kIdSpace = 65'536;

// The pairs of one id, lowest start first. Merging walks a piece left to right, so most starts
// arrive in ascending order and are appended to `sorted`; the few that arrive out of order wait
// in a min-heap beside it.
struct Bucket {
  std::vector<std::uint32_t> sorted;
  std::size_t read = 0;
  std::vector<std::uint32_t> heap;

  bool empty() const { return read == sorted.size() && heap.empty(); }
  std::uint32_t front() const {
    if (read == sorted.size()) return heap.front();
    if (heap.empty()) return sorted[read];
    return std::min(sorted[read], heap.front());
  }
  void pop() {
    if (read < sorted.size() && (heap.empty() || sorted[read] < heap.front())) {
      ++read;
      return;
    }
    std::pop_heap(heap.begin(), heap.end(), std::greater<>());
    heap.pop_back();
  }
  void push(std::uint32_t start) {
    if (read == sorted.size() || start > sorted.back()) {
      sorted.push_back(start);
    } else {
      heap.push_back(start);
      std::push_heap(heap.begin(), heap.end(), std::greater<>());
    }
  }
  void clear() {
    sorted.clear();
    heap.clear();
    read = 0;
  }
};

// Pending pairs by (id, start). Entries are never removed when a pair changes: a popped entry
// whose id is no longer its segment's pair is skipped (see merge_count).
class PairQueue {
 public:
  PairQueue() : buckets_(kIdSpace) {}

  void push(std::uint32_t id, std::uint32_t start) {
    Bucket& b = buckets_[id];
    if (b.empty()) {
      if (!b.sorted.empty() || b.read) b.clear();
      words_[id >> 6] |= std::uint64_t{1} << (id & 63);
      summary_[id >> 12] |= std::uint64_t{1} << ((id >> 6) & 63);
      touched_.push_back(id);
    }
    b.push(start);
  }

  // The lowest id with a pending pair, or no_id.
  std::uint32_t lowest() const {
    for (std::size_t s = 0; s < summary_.size(); ++s) {
      if (!summary_[s]) continue;
      std::size_t w = s * 64 + static_cast<std::size_t>(std::countr_zero(summary_[s]));
      return static_cast<std::uint32_t>(w * 64 + static_cast<std::size_t>(std::countr_zero(words_[w])));
    }
    return no_id;
  }
  Bucket& bucket(std::uint32_t id) { return buckets_[id]; }
  void drop_if_empty(std::uint32_t id) {
    if (!buckets_[id].empty()) return;
    words_[id >> 6] &= ~(std::uint64_t{1} << (id & 63));
    if (!words_[id >> 6]) summary_[id >> 12] &= ~(std::uint64_t{1} << ((id >> 6) & 63));
  }
  // Empties every bucket used since the last reset; their buffers stay for the next piece.
  void reset() {
    for (std::uint32_t id : touched_) {
      buckets_[id].clear();
      words_[id >> 6] = 0;
      summary_[id >> 12] = 0;
    }
    touched_.clear();
  }

 private:
  std::vector<Bucket> buckets_;
  std::array<std::uint64_t, kIdSpace / 64> words_{};
  std::array<std::uint64_t, kIdSpace / 4096> summary_{};
  std::vector<std::uint32_t> touched_;
};

// Per-thread buffers, reused so that the many pieces of a text allocate nothing.
struct Scratch {
  std::vector<std::uint32_t> next;  // next[s]: start of the segment after the one starting at s
  std::vector<std::uint32_t> prev;  // prev[s]: start of the segment before it
  std::vector<std::uint32_t> pair;  // pair[s]: id of segment s joined with its successor, or no_id
  PairQueue queue;
};

// Short pieces, most of those that are no entry, merge by scanning all pairs each time.
constexpr std::uint32_t kScanLimit = 24;

std::uint64_t scan_merge(std::string_view piece) {
  const auto n = static_cast<std::uint32_t>(piece.size());
  std::array<std::uint32_t, kScanLimit + 1> bounds;
  std::array<std::uint32_t, kScanLimit + 1> ids;
  for (std::uint32_t i = 0; i <= n; ++i) bounds[i] = i;
  std::uint32_t count = n + 1;  // boundaries
  auto id_at = [&](std::uint32_t i) {
    return i + 2 < count ? any_id(piece.substr(bounds[i], bounds[i + 2] - bounds[i])) : no_id;
  };
  for (std::uint32_t i = 0; i + 1 < count; ++i) ids[i] = id_at(i);
  for (;;) {
    std::uint32_t best = no_id, at = 0;
    for (std::uint32_t i = 0; i + 2 < count; ++i)
      if (ids[i] < best) best = ids[i], at = i;
    if (best == no_id) break;
    for (std::uint32_t k = at + 1; k + 1 < count; ++k) {
      bounds[k] = bounds[k + 1];
      ids[k] = ids[k + 1];
    }
    --count;
    ids[at] = id_at(at);
    if (at > 0) ids[at - 1] = id_at(at - 1);
  }
  return count - 1;
}

}  // namespace

std::uint64_t merge_count(std::string_view piece) {
  const auto n = static_cast<std::uint32_t>(piece.size());
  if (n <= 1) return n;
  if (n <= kScanLimit) return scan_merge(piece);
  thread_local Scratch s;
  s.next.resize(n);
  s.prev.resize(n);
  s.pair.resize(n);
  PairQueue& queue = s.queue;

  // The id of the segment starting at `start` joined with its successor.
  auto pair_id = [&](std::uint32_t start) -> std::uint32_t {
    std::uint32_t second = s.next[start];
    if (second >= n) return no_id;
    return any_id(piece.substr(start, s.next[second] - start));
  };
  auto set_pair = [&](std::uint32_t start) {
    s.pair[start] = pair_id(start);
    if (s.pair[start] != no_id) queue.push(s.pair[start], start);
  };

  for (std::uint32_t i = 0; i < n; ++i) {
    s.next[i] = i + 1;
    s.prev[i] = i - 1;  // wraps for 0; never read there
  }
  for (std::uint32_t i = 0; i < n; ++i) set_pair(i);

  // The queue holds every live segment's current pair, keyed by (id, start), beside entries that
  // went stale: a segment that merged into its left neighbour has pair no_id, and a live
  // segment's pair only ever grows (its successor's end moves right) while ids name unique byte
  // strings, so an entry is current exactly when its id still equals its segment's pair.
  std::uint64_t segments = n;
  for (std::uint32_t id; (id = queue.lowest()) != no_id;) {
    Bucket& b = queue.bucket(id);
    std::uint32_t start = b.front();
    b.pop();
    queue.drop_if_empty(id);
    if (s.pair[start] != id) continue;

    std::uint32_t gone = s.next[start];
    s.pair[gone] = no_id;
    s.next[start] = s.next[gone];
    if (s.next[start] < n) s.prev[s.next[start]] = start;
    --segments;

    set_pair(start);
    if (start > 0) set_pair(s.prev[start]);
  }
  queue.reset();
  // Every segment is a single byte or the product of a merge, and both have an id: each counts 1.
  return segments;
}

}  // namespace qor::tokenizer::claude
