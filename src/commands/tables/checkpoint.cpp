// The commands of checkpoint::Module.
#include "checkpoint/module.h"

#include "commands/checkpoint.h"
#include "commands/list_checkpoints.h"
#include "commands/restore_checkpoint.h"

namespace qor::checkpoint {

void Module::register_commands(module::CommandTable& table) const {
  table.add_plain("checkpoint", commands::checkpoint::handle);
  table.add_plain("checkpoint_paths", commands::checkpoint::handle_checkpoint_paths);
  table.add_plain("list_checkpoints", commands::list_checkpoints::handle);
  table.add_plain("restore_checkpoint", commands::restore_checkpoint::handle);
}

}  // namespace qor::checkpoint
