// Where a completion meets the task's output watches. No task carries watches yet, so every
// completion takes the queue's road.
#include "bash_background/registry.h"

namespace qor::bash_background {

bool BgTaskRegistry::deliver_through_watches(const BgCompletion&, bool) { return false; }

}  // namespace qor::bash_background
