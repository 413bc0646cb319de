// The commands of move_symbol::Module.
#include "move_symbol/module.h"

#include "commands/move_symbol.h"

namespace qor::move_symbol {

void Module::register_commands(module::CommandTable& table) const {
  table.add<commands::move_symbol::Params>("move_symbol", commands::move_symbol::read_params,
                                           commands::move_symbol::handle);
}

}  // namespace qor::move_symbol
