// The commands of imports::Module.
#include "imports/module.h"

#include "commands/add_import.h"
#include "commands/organize_imports.h"
#include "commands/remove_import.h"

namespace qor::imports {

// Adding, removing and organizing each have their own Params type and reader, so a field added for
// one does not appear in the others.
void Module::register_commands(module::CommandTable& table) const {
  table.add<commands::add_import::Params>("add_import", {.path_keys = {"file"}}, commands::add_import::read_params,
                                          commands::add_import::handle);
  table.add<commands::remove_import::Params>("remove_import", {.path_keys = {"file"}},
                                             commands::remove_import::read_params, commands::remove_import::handle);
  // Also keyed by "file" alone: the table's NUL check covers that parameter and no other field of
  // the request.
  table.add<commands::organize_imports::Params>("organize_imports", {.path_keys = {"file"}},
                                                commands::organize_imports::read_params,
                                                commands::organize_imports::handle);
}

}  // namespace qor::imports
