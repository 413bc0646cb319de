// The process's one data-parallel pool: a oneTBB arena created on first use, its thread count
// bounded so that searches never oversubscribe the machine. Safe from any thread; work submitted
// through `run` blocks the caller until it is done.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace qor::data_parallel {

// The number of threads the pool runs on (at least 1, at most 16).
std::size_t concurrency();

// Runs `body(worker)` once per worker slot, worker in [0, concurrency()), inside the arena, and
// returns when all have returned. Callers share work between the slots themselves (an atomic
// cursor over their items), which keeps items taken in order.
void run_workers(const std::function<void(std::size_t worker)>& body);

// Runs `body(i)` for every i in [0, count), items taken in order by the workers; one item runs on
// the caller's thread.
void for_each_index(std::size_t count, const std::function<void(std::size_t index)>& body);

// A number of the calling thread's own, the same at every call on it (threads are numbered from 0
// in the order they first ask).
std::uint32_t thread_ordinal();

// Runs `body(i)` for every i in [0, owners.size()) on the pool, the items of one owner (the
// thread_ordinal of the thread that allocated what item i holds) one after another on one thread.
// For freeing: a block goes back to the heap of the thread that allocated it, under that heap's
// lock, and blocks freed in parallel regardless of their heap keep every thread waiting on the
// others' locks.
void for_each_by_owner(const std::vector<std::uint32_t>& owners, const std::function<void(std::size_t index)>& body);

}  // namespace qor::data_parallel
