// The commands of backup::Module.
#include "backup/module.h"

#include "commands/edit_history.h"
#include "commands/snapshot.h"
#include "commands/undo.h"

namespace qor::backup {

void Module::register_commands(module::CommandTable& table) const {
  table.add_plain("snapshot", commands::snapshot::handle);
  table.add_plain("undo", commands::undo::handle);
  table.add_plain("undo_preview", commands::undo::handle_undo_preview);
  table.add_plain("edit_history", commands::edit_history::handle);
}

}  // namespace qor::backup
