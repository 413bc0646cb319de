#include "inspect/module.h"

#include <thread>

namespace qor::inspect {

Module::Module() : pool(std::make_unique<WorkerPool>(pool_size_for(std::thread::hardware_concurrency()))) {}

}  // namespace qor::inspect
