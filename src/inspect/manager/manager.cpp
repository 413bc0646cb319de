#include "inspect/manager/manager.h"

#include "inspect/manager/outcome.h"

namespace qor::inspect::manager {

InspectManager::InspectManager() = default;
InspectManager::~InspectManager() = default;

}  // namespace qor::inspect::manager
