// The inspection worker pool: the shared named pool (support/worker_pool.h) with threads named
// "qor-inspect-{i}". Sized from the processors available, so inspections never take the whole
// machine from the agent's own work.
#pragma once

#include <cstddef>

#include "support/worker_pool.h"

namespace qor::inspect {

using worker_pool::pool_size_for;

class WorkerPool : public worker_pool::WorkerPool {
 public:
  // Throws std::system_error when a thread cannot be started.
  explicit WorkerPool(std::size_t threads) : worker_pool::WorkerPool(threads, "qor-inspect-") {}
};

}  // namespace qor::inspect
