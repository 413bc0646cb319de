// The inspection manager's module: the manager's shared state, the worker pool inspections run on
// and the counters the status bar shows once inspection results arrive.
//
// Threading: main thread only (pool() included); the pool's threads are named "qor-inspect-{i}".
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "inspect/manager/manager.h"
#include "inspect/worker_pool.h"
#include "module/module.h"

namespace qor::inspect {

// The inspection numbers of the status bar; absent until inspection results arrive.
struct InspectCounters {
  std::optional<std::uint64_t> dead_code, unused_exports, duplicates, todos;
  bool tier2_stale = false;
};

class Module final : public module::Module {
 public:
  Module();
  std::string_view name() const override { return "inspect"; }

  InspectCounters counters;
  // Shared with the inspection workers for the whole run: in-flight runs, job ids, open caches.
  std::shared_ptr<manager::InspectManager> manager = std::make_shared<manager::InspectManager>();
  // Started by the first inspection, not with the process, together with the dispatcher thread
  // that feeds it the manager's jobs: call this before sending the manager a job. Throws
  // std::runtime_error "inspect worker pool must build" when a thread cannot start.
  WorkerPool& pool();

 private:
  std::shared_ptr<WorkerPool> pool_;
};

}  // namespace qor::inspect
