#include "inspect/module.h"

#include <stdexcept>
#include <system_error>
#include <thread>

#include "inspect/dispatch/dispatch.h"

namespace qor::inspect {

Module::Module() = default;

WorkerPool& Module::pool() {
  if (!pool_) {
    try {
      auto pool = std::make_shared<WorkerPool>(pool_size_for(std::thread::hardware_concurrency()));
      dispatch::start_dispatcher(*manager, pool, dispatch::category_job_runner(*pool));
      pool_ = std::move(pool);
    } catch (const std::system_error&) {
      throw std::runtime_error("inspect worker pool must build");
    }
  }
  return *pool_;
}

}  // namespace qor::inspect
