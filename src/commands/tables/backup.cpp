// The commands of backup::Module.
#include "backup/module.h"

#include "commands/edit_history.h"
#include "commands/snapshot.h"
#include "commands/undo.h"

namespace qor::backup {

// Each entry ties a command name to a reader and a handler; the template argument is the type the
// reader yields and the handler takes. path_keys names the parameters in which a NUL is refused.
void Module::register_commands(module::CommandTable& table) const {
  table.add<commands::snapshot::SnapshotParams>("snapshot", {.path_keys = {"file"}},
                                                commands::snapshot::read_snapshot_params, commands::snapshot::handle);
  table.add<commands::undo::UndoParams>("undo", {.path_keys = {"file"}}, commands::undo::read_params,
                                        commands::undo::handle);
  // Shares UndoParams with undo but has its own reader and handler, so a change to the struct
  // reaches both commands.
  table.add<commands::undo::UndoParams>("undo_preview", {.path_keys = {"file"}}, commands::undo::read_preview_params,
                                        commands::undo::handle_undo_preview);
  table.add<commands::edit_history::EditHistoryParams>("edit_history", {.path_keys = {"file"}},
                                                       commands::edit_history::read_edit_history_params,
                                                       commands::edit_history::handle);
}

}  // namespace qor::backup
