// The commands of bash_background::Module.
#include "bash_background/module.h"

#include "commands/bash.h"

namespace qor::bash_background {

void Module::register_commands(module::CommandTable& table) const {
  table.add<commands::bash::BashParams>("bash", commands::bash::read_bash_params, commands::bash::handle);
}

}  // namespace qor::bash_background
