// The inspection manager's module: the worker pool inspections run on and the counters the status
// bar shows once inspection results arrive.
//
// Threading: main thread only; the pool's threads are named "qor-inspect-{i}".
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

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
  std::unique_ptr<WorkerPool> pool;
};

}  // namespace qor::inspect
