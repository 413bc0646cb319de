// The commands of bash_background::Module.
#include "bash_background/module.h"

#include "commands/bash.h"
#include "commands/bash_kill.h"
#include "commands/bash_status.h"

namespace qor::bash_background {

void Module::register_commands(module::CommandTable& table) const {
  table.add<commands::bash::BashParams>("bash", commands::bash::read_bash_params, commands::bash::handle);
  table.add<commands::bash_status::BashStatusParams>("bash_status", commands::bash_status::read_bash_status_params,
                                                     commands::bash_status::handle);
  table.add<commands::bash_kill::BashKillParams>("bash_kill", commands::bash_kill::read_bash_kill_params,
                                                 commands::bash_kill::handle);
}

}  // namespace qor::bash_background
