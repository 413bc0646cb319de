// The commands of checkpoint::Module.
#include "checkpoint/module.h"

#include "commands/checkpoint.h"
#include "commands/list_checkpoints.h"
#include "commands/restore_checkpoint.h"

namespace qor::checkpoint {

void Module::register_commands(module::CommandTable& table) const {
  // The key is "files" here; an entry that listed "file" instead would leave the request's "files"
  // outside the NUL check.
  table.add<commands::checkpoint::CheckpointParams>("checkpoint", {.path_keys = {"files"}},
                                                    commands::checkpoint::read_checkpoint_params,
                                                    commands::checkpoint::handle);
  // Uses its own parameter type, not that of checkpoint, and lists no path keys.
  table.add<commands::checkpoint::CheckpointPathsParams>("checkpoint_paths", {},
                                                         commands::checkpoint::read_checkpoint_paths_params,
                                                         commands::checkpoint::handle_checkpoint_paths);
  // add_plain hands the handler the request and the context alone, with no reader to refuse the
  // request first.
  table.add_plain("list_checkpoints", {}, commands::list_checkpoints::handle);
  table.add<commands::restore_checkpoint::RestoreCheckpointParams>(
      "restore_checkpoint", {}, commands::restore_checkpoint::read_restore_checkpoint_params,
      commands::restore_checkpoint::handle);
}

}  // namespace qor::checkpoint
