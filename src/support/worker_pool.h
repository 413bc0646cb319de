// A fixed set of named threads with 8 MiB stacks that run queued jobs: the private pools of
// subsystems that must not take the whole machine from the agent (the inspection workers, the
// call-graph store's cold-build extraction), as opposed to the process-wide data-parallel pool.
// Jobs may be submitted from any thread; destroying the pool finishes the queued jobs, then joins.
//
// `parallel_for` spreads one loop over the pool. Its caller works on the loop itself and waits only
// for items some thread has already taken, never for a queued job to start: a job running on the
// pool may start a loop (nested as deep as it likes) without hanging, even on a one-thread pool
// whose only worker is that job's.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "support/channel.h"

namespace qor::worker_pool {

inline constexpr std::size_t kStackBytes = 8388608;

// max(1, min(8, ceil(processors / 2))); 0 processors counts as 1.
std::size_t pool_size_for(std::size_t processors);

class WorkerPool {
 public:
  // Threads are named "{name_prefix}{index}" from 0; the kernel keeps the first 15 bytes of a
  // thread's name. Throws std::system_error when a thread cannot be started (none then remains).
  WorkerPool(std::size_t threads, std::string_view name_prefix);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void submit(std::function<void()> job);
  std::size_t size() const { return threads_.size(); }

  // Runs body(i) for every i in [0, count) and returns when every call has returned. Items are
  // handed out in order, one at a time, to the calling thread and to whichever workers are idle.
  // The first exception a call throws is rethrown here once every taken item is finished; items
  // not yet taken then are skipped.
  void parallel_for(std::size_t count, const std::function<void(std::size_t index)>& body);

  // results[i] = f(i) for every i in [0, count), computed as parallel_for does; R must be
  // default-constructible.
  template <class F>
  auto parallel_map(std::size_t count, F&& f) -> std::vector<decltype(f(std::size_t{}))> {
    std::vector<decltype(f(std::size_t{}))> results(count);
    parallel_for(count, [&](std::size_t i) { results[i] = f(i); });
    return results;
  }

 private:
  void join_all();

  Sender<std::function<void()>> tx_;
  std::shared_ptr<std::mutex> rx_mu_;
  std::shared_ptr<Receiver<std::function<void()>>> rx_;
  std::vector<pthread_t> threads_;
};

}  // namespace qor::worker_pool
