// The commands of db::Module.
#include "db/module.h"

#include "commands/state.h"

namespace qor::db {

void Module::register_commands(module::CommandTable& table) const {
  using commands::state::StateParams;
  // One parameter type serves all the state commands. The readers differ only in the command name
  // they pass to the shared parser for its error wording, so a reader paired with the wrong
  // handler would compile yet name another command.
  table.add<StateParams>("db_get_state", {}, commands::state::read_db_get_state_params,
                         commands::state::handle_db_get_state);
  table.add<StateParams>("db_set_state", {}, commands::state::read_db_set_state_params,
                         commands::state::handle_db_set_state);
  table.add<StateParams>("db_get_host_state", {}, commands::state::read_db_get_host_state_params,
                         commands::state::handle_db_get_host_state);
  table.add<StateParams>("db_set_host_state", {}, commands::state::read_db_set_host_state_params,
                         commands::state::handle_db_set_host_state);
}

}  // namespace qor::db
