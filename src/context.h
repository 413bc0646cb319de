// AppContext: the one object that holds the state of a bridge process. Built once at start-up,
// kept on the main thread, lent to every handler for one command, dropped at shutdown.
//
// Threading: only the main thread touches the context. Worker threads never see it; they get
// clones of the shared handles it holds (the stdout writer, the frame-sink slot, the language-server
// child registry). Members of subsystems that are not built yet join here with their own code.
#pragma once

#include <memory>
#include <optional>

#include "bridge/stdout_writer.h"
#include "lsp/manager.h"

namespace qor::context {

class AppContext {
 public:
  AppContext();
  AppContext(const AppContext&) = delete;
  AppContext& operator=(const AppContext&) = delete;

  // A copy of the installed frame sink, or nothing before start-up installed one.
  std::optional<bridge::FrameSink> frame_sink() const { return frame_sink_slot->get(); }

  std::shared_ptr<lsp::manager::ChildRegistry> lsp_child_registry;
  std::shared_ptr<bridge::StdoutWriter> stdout_writer;
  std::shared_ptr<bridge::FrameSinkSlot> frame_sink_slot;
};

}  // namespace qor::context
