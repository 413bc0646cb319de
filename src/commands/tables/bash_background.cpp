// The commands of bash_background::Module.
#include "bash_background/module.h"

#include "commands/bash.h"
#include "commands/bash_write.h"

namespace qor::bash_background {

void Module::register_commands(module::CommandTable& table) const {
  table.add<commands::bash::BashParams>("bash", commands::bash::read_bash_params, commands::bash::handle);
  table.add<commands::bash_write::BashWriteParams>("bash_write", commands::bash_write::read_bash_write_params,
                                                   commands::bash_write::handle);
}

}  // namespace qor::bash_background
