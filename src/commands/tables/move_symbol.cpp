// The commands of move_symbol::Module.
#include "move_symbol/module.h"

#include "commands/move_symbol.h"

namespace qor::move_symbol {

void Module::register_commands(module::CommandTable& table) const {
  // "toFile" is how trace_to_symbol names a file; a move refuses a NUL there as in its own path keys.
  table.add<commands::move_symbol::Params>("move_symbol", {.path_keys = {"file", "destination", "toFile"}},
                                           commands::move_symbol::read_params, commands::move_symbol::handle);
}

}  // namespace qor::move_symbol
