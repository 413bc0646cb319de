// Where a completion meets the task's output watches: a watched task's end is told through them
// alone.
#include "bash_background/registry.h"

namespace qor::bash_background {

bool BgTaskRegistry::deliver_through_watches(const BgCompletion& completion, bool push_frame) {
  // Without frames (a replayed task) the watches only go.
  return watches::end_task_watches(watches_, completion, !push_frame,
                                   [this](const BashPatternMatchFrame& frame) { send_frame(to_frame(frame)); });
}

}  // namespace qor::bash_background
