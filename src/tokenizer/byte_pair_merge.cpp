#include "tokenizer/byte_pair_merge.h"

#include <algorithm>
#include <functional>
#include <vector>

#include "tokenizer/vocabulary_index.h"

namespace qor::tokenizer::claude {

namespace {

// Per-thread buffers, reused so that the many short pieces of a text allocate nothing.
struct Scratch {
  std::vector<std::uint32_t> next;  // next[s]: start of the segment after the one starting at s
  std::vector<std::uint32_t> prev;  // prev[s]: start of the segment before it
  std::vector<std::uint32_t> pair;  // pair[s]: id of segment s joined with its successor, or no_id
  std::vector<std::uint64_t> heap;  // (id << 32) | start, a min-heap
};

}  // namespace

std::uint64_t merge_count(std::string_view piece) {
  const auto n = static_cast<std::uint32_t>(piece.size());
  if (n <= 1) return n;
  thread_local Scratch s;
  s.next.resize(n);
  s.prev.resize(n);
  s.pair.resize(n);
  s.heap.clear();

  // The id of the segment starting at `start` joined with its successor.
  auto pair_id = [&](std::uint32_t start) -> std::uint32_t {
    std::uint32_t second = s.next[start];
    if (second >= n) return no_id;
    return any_id(piece.substr(start, s.next[second] - start));
  };
  auto push = [&](std::uint32_t start) {
    if (s.pair[start] == no_id) return;
    s.heap.push_back((std::uint64_t(s.pair[start]) << 32) | start);
    std::push_heap(s.heap.begin(), s.heap.end(), std::greater<>());
  };

  for (std::uint32_t i = 0; i < n; ++i) {
    s.next[i] = i + 1;
    s.prev[i] = i - 1;  // wraps for 0; never read there
  }
  for (std::uint32_t i = 0; i < n; ++i) {
    s.pair[i] = pair_id(i);
    if (s.pair[i] != no_id) s.heap.push_back((std::uint64_t(s.pair[i]) << 32) | i);
  }
  std::make_heap(s.heap.begin(), s.heap.end(), std::greater<>());

  // A segment that merged into its left neighbour gets pair no_id, so its heap entries are stale.
  // A live segment's pair only ever grows (its successor's end moves right) and ids name unique
  // byte strings, so an entry whose id still equals the segment's pair is the current pair.
  std::uint64_t segments = n;
  while (!s.heap.empty()) {
    std::pop_heap(s.heap.begin(), s.heap.end(), std::greater<>());
    std::uint64_t top = s.heap.back();
    s.heap.pop_back();
    auto id = static_cast<std::uint32_t>(top >> 32);
    auto start = static_cast<std::uint32_t>(top);
    if (s.pair[start] != id) continue;

    std::uint32_t gone = s.next[start];
    s.pair[gone] = no_id;
    s.next[start] = s.next[gone];
    if (s.next[start] < n) s.prev[s.next[start]] = start;
    --segments;

    s.pair[start] = pair_id(start);
    push(start);
    if (start > 0) {
      std::uint32_t left = s.prev[start];
      s.pair[left] = pair_id(left);
      push(left);
    }
  }
  // Every segment is a single byte or the product of a merge, and both have an id: each counts 1.
  return segments;
}

}  // namespace qor::tokenizer::claude
