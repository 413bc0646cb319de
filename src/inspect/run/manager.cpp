/*
 * Defines the manager's constructor and destructor here, where VerifiedFiles is a complete type,
 * as its unique_ptr needs.
 */
#include "inspect/run/manager.h"

#include "inspect/cache/aggregate_freshness.h"
#include "inspect/run/outcome.h"

namespace qor::inspect::manager {

InspectManager::InspectManager() : verified_files(std::make_unique<VerifiedFiles>()) {}
InspectManager::~InspectManager() = default;

}  // namespace qor::inspect::manager
