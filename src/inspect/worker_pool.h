// The inspection worker pool: a fixed set of named threads ("qor-inspect-{i}", 8 MiB stacks) that
// run queued jobs. Sized from the processors available, so inspections never take the whole
// machine from the agent's own work. Jobs may be submitted from any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <pthread.h>

#include <memory>
#include <mutex>
#include <vector>

#include "support/channel.h"

namespace qor::inspect {

// max(1, min(8, ceil(processors / 2))); 0 processors counts as 1.
std::size_t pool_size_for(std::size_t processors);

class WorkerPool {
 public:
  // Throws std::system_error when a thread cannot be started.
  explicit WorkerPool(std::size_t threads);
  ~WorkerPool();  // finishes queued jobs, then joins
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void submit(std::function<void()> job);
  std::size_t size() const { return threads_.size(); }

 private:
  Sender<std::function<void()>> tx_;
  std::shared_ptr<std::mutex> rx_mu_;
  std::shared_ptr<Receiver<std::function<void()>>> rx_;
  std::vector<pthread_t> threads_;
};

}  // namespace qor::inspect
