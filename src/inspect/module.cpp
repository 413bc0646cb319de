#include "inspect/module.h"

#include <stdexcept>
#include <system_error>
#include <thread>

namespace qor::inspect {

Module::Module() = default;

WorkerPool& Module::pool() {
  if (!pool_) {
    try {
      pool_ = std::make_unique<WorkerPool>(pool_size_for(std::thread::hardware_concurrency()));
    } catch (const std::system_error&) {
      throw std::runtime_error("inspect worker pool must build");
    }
  }
  return *pool_;
}

}  // namespace qor::inspect
