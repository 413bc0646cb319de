/*
 * Allocates VerifiedFiles along with each InspectManager and defines the destructor here, where
 * that type is complete.
 */
#include "inspect/manager/manager.h"

#include "inspect/manager/aggregate_freshness.h"
#include "inspect/manager/outcome.h"

namespace qor::inspect::manager {

InspectManager::InspectManager() : verified_files(std::make_unique<VerifiedFiles>()) {}
InspectManager::~InspectManager() = default;

}  // namespace qor::inspect::manager
