// AppContext: the one object that holds the state of a bridge process. Built once at start-up,
// kept on the main thread, lent to every handler for one command, dropped at shutdown.
//
// Threading: only the main thread touches the context. Worker threads never see it; they get
// clones of the shared handles it holds (the stdout writer, the frame-sink slot, the language-server
// child registry). Members of subsystems that are not built yet join here with their own code.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "bridge/stdout_writer.h"
#include "config.h"
#include "db/state_db.h"
#include "lsp/manager.h"

namespace qor::context {

class AppContext {
 public:
  AppContext();
  AppContext(const AppContext&) = delete;
  AppContext& operator=(const AppContext&) = delete;

  // A copy of the installed frame sink, or nothing before start-up installed one.
  std::optional<bridge::FrameSink> frame_sink() const { return frame_sink_slot->get(); }

  // The state database slot: empty until configure opens qor.db (and again when opening failed).
  // Handlers copy the handle out for one call.
  db::StateDbHandle state_db() const { return state_db_; }
  void set_state_db(db::StateDbHandle handle) { state_db_ = std::move(handle); }
  void clear_state_db() { state_db_.reset(); }

  // The storage root: the configured storage directory, else the default cache root.
  std::filesystem::path storage_root() const;

  // Filled by configure; both stay empty before it. `storage_dir` is the configuration's
  // storage_dir (it moves into the configuration record once that exists).
  std::optional<config::Harness> harness;
  std::optional<std::filesystem::path> storage_dir;

  std::shared_ptr<lsp::manager::ChildRegistry> lsp_child_registry;
  std::shared_ptr<bridge::StdoutWriter> stdout_writer;
  std::shared_ptr<bridge::FrameSinkSlot> frame_sink_slot;

 private:
  db::StateDbHandle state_db_;
};

}  // namespace qor::context
