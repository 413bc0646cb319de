// The backup subsystem's module: the per-session backup store every file the system's tools
// change is backed up into first. Configure points it at the harness's directory and the state
// database and adopts what is on disk; status reports the session's tracked files. Its commands
// are undo, undo_preview, edit_history and snapshot.
//
// Threading: main thread only.
#pragma once

#include "backup/store.h"
#include "module/module.h"

namespace qor::backup {

class Module final : public module::Module {
 public:
  std::string_view name() const override { return "backup"; }
  // Defined beside the handlers, in commands/tables/.
  void register_commands(module::CommandTable& table) const override;
  void configure(module::Env& env, const module::ConfigureEvent& event) override;
  void status(const module::Env& env, std::string_view session, nlohmann::json& snapshot) const override;

  BackupStore store;
};

}  // namespace qor::backup
