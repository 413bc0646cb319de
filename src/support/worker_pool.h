// A fixed set of named threads with 8 MiB stacks that run queued jobs: the private pools of
// subsystems that must not take the whole machine from the agent (the inspection workers, the
// call-graph store's cold-build extraction), as opposed to the process-wide data-parallel pool.
// Jobs may be submitted from any thread; destroying the pool finishes the queued jobs, then joins.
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

 private:
  void join_all();

  Sender<std::function<void()>> tx_;
  std::shared_ptr<std::mutex> rx_mu_;
  std::shared_ptr<Receiver<std::function<void()>>> rx_;
  std::vector<pthread_t> threads_;
};

}  // namespace qor::worker_pool
