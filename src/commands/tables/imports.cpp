// The commands of imports::Module.
#include "imports/module.h"

#include "commands/add_import.h"
#include "commands/organize_imports.h"
#include "commands/remove_import.h"

namespace qor::imports {

void Module::register_commands(module::CommandTable& table) const {
  table.add_plain("add_import", commands::add_import::handle);
  table.add_plain("remove_import", commands::remove_import::handle);
  table.add_plain("organize_imports", commands::organize_imports::handle);
}

}  // namespace qor::imports
