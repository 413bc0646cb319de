// The commands of bash_background::Module.
#include "bash_background/module.h"

#include "commands/bash.h"
#include "commands/bash_notify.h"
#include "commands/bash_write.h"

namespace qor::bash_background {

void Module::register_commands(module::CommandTable& table) const {
  table.add<commands::bash::BashParams>("bash", commands::bash::read_bash_params, commands::bash::handle);
  table.add<commands::bash_write::BashWriteParams>("bash_write", commands::bash_write::read_bash_write_params,
                                                   commands::bash_write::handle);
  table.add<commands::bash_notify::BashNotifyParams>("bash_notify", commands::bash_notify::read_bash_notify_params,
                                                     commands::bash_notify::handle);
  table.add<commands::bash_unnotify::BashUnnotifyParams>(
      "bash_unnotify", commands::bash_unnotify::read_bash_unnotify_params, commands::bash_unnotify::handle);
}

}  // namespace qor::bash_background
