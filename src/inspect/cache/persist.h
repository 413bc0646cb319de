// Persisting a category run's outcome on the main thread: a project-wide category's rows, report
// and run time go into the project's inspection cache in one transaction; every successful report
// is kept in the cache's memory; and the run's in-flight entry is removed and each of its waiters
// is sent the result, once.
//
// Threading: main thread only, the sole reader of the manager's results channel. The in-flight
// lock is taken only to remove the entry, never while results are sent or a cache lock is held.
#pragma once

#include <cstddef>

#include "inspect/run/manager.h"
#include "inspect/run/outcome.h"

namespace qor::inspect::manager {

// Scope-bound categories are never written to the database: their report is kept in memory under
// the outcome's key. A failed run, or a cache that cannot be opened, writes nothing and leaves the
// last good report in place; the waiters get Failed with the text. Otherwise they get Ready.
void persist_category_result(InspectManager& manager, CategoryOutcome outcome);

// Persists every outcome waiting on the manager's results channel, in arrival order, without
// blocking; the number persisted. 0 before the dispatcher has started.
std::size_t persist_waiting_outcomes(InspectManager& manager);

}  // namespace qor::inspect::manager
