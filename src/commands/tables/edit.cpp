// The commands of edit::Module.
#include "edit/module.h"

#include "commands/batch.h"
#include "commands/delete_file.h"
#include "commands/edit_match.h"
#include "commands/edit_symbol.h"
#include "commands/move_file.h"
#include "commands/write.h"

namespace qor::edit {

void Module::register_commands(module::CommandTable& table) const {
  table.add_plain("edit_match", commands::edit_match::handle);
  table.add_plain("write", commands::write::handle);
  table.add_plain("edit_symbol", commands::edit_symbol::handle);
  table.add_plain("batch", commands::batch::handle);
  table.add_plain("delete_file", commands::delete_file::handle);
  table.add_plain("move_file", commands::move_file::handle);
}

}  // namespace qor::edit
