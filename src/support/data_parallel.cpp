/*
 * Spreads work over one shared oneTBB arena. `run_workers` starts a body per slot,
 * `for_each_index` lets those slots draw indices from an atomic cursor, and `for_each_by_owner`
 * groups items first and hands whole groups to `for_each_index`.
 */
#include "support/data_parallel.h"

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <unordered_map>

namespace qor::data_parallel {

namespace {

tbb::task_arena& arena() {
  static tbb::task_arena instance(static_cast<int>(concurrency()));
  return instance;
}

}  // namespace

std::size_t concurrency() {
  // hardware_concurrency returns 0 when it cannot tell; the clamp makes that 1, and turns 64 into
  // 16.
  static const std::size_t n = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 16);
  return n;
}

void run_workers(const std::function<void(std::size_t worker)>& body) {
  const std::size_t n = concurrency();
  if (n == 1) {
    body(0);
    return;
  }
  arena().execute([&] {
    tbb::parallel_for(std::size_t{0}, n, std::size_t{1}, [&](std::size_t w) { body(w); },
                      tbb::simple_partitioner());
  });
}

void for_each_index(std::size_t count, const std::function<void(std::size_t index)>& body) {
  if (count == 1) {
    body(0);
    return;
  }
  if (count == 0) return;
  std::atomic<std::size_t> next{0};
  run_workers([&](std::size_t) {
    // Each worker stops on its first index past the end: 3 items and 2 workers leave the cursor at
    // 5.
    for (std::size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) body(i);
  });
}

std::uint32_t thread_ordinal() {
  static std::atomic<std::uint32_t> next{0};
  // Relaxed order is enough, as the numbers need only be distinct.
  thread_local const std::uint32_t mine = next.fetch_add(1, std::memory_order_relaxed);
  return mine;
}

void for_each_by_owner(const std::vector<std::uint32_t>& owners, const std::function<void(std::size_t index)>& body) {
  // Owners numbered densely: a long-lived process numbers every thread that ever asked.
  std::unordered_map<std::uint32_t, std::size_t> dense;
  std::vector<std::vector<std::size_t>> of_owner;
  for (std::size_t i = 0; i < owners.size(); ++i) {
    // Owners {7, 3, 7} give the groups {0, 2} and {1}.
    auto [at, added] = dense.try_emplace(owners[i], of_owner.size());
    if (added) of_owner.emplace_back();
    of_owner[at->second].push_back(i);
  }
  for_each_index(of_owner.size(), [&](std::size_t owner) {
    for (const std::size_t i : of_owner[owner]) body(i);
  });
}

}  // namespace qor::data_parallel
