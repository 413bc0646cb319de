#include "context.h"

namespace qor::context {

AppContext::AppContext()
    : lsp_child_registry(std::make_shared<lsp::manager::ChildRegistry>()),
      stdout_writer(std::make_shared<bridge::StdoutWriter>(1)),
      frame_sink_slot(std::make_shared<bridge::FrameSinkSlot>()) {}

}  // namespace qor::context
