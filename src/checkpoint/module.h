// The checkpoint subsystem's module: named checkpoints of file sets, in memory, guarded across
// bridges of one project by a lock file that configure points at the project. Its commands are
// checkpoint, checkpoint_paths, list_checkpoints and restore_checkpoint.
//
// Threading: main thread only.
#pragma once

#include "checkpoint/store.h"
#include "module/module.h"

namespace qor::checkpoint {

class Module final : public module::Module {
 public:
  std::string_view name() const override { return "checkpoint"; }
  // Defined beside the handlers, in commands/tables/.
  void register_commands(module::CommandTable& table) const override;
  void configure(module::Env& env, const module::ConfigureEvent& event) override;
  void status(const module::Env& env, std::string_view session, nlohmann::json& snapshot) const override;

  CheckpointStore store;
};

}  // namespace qor::checkpoint
