// The commands of inspect::Module.
#include "inspect/module.h"

#include "commands/inspect.h"

namespace qor::inspect {

// Both entries pass empty options, so no parameter is named as a path key.
void Module::register_commands(module::CommandTable& table) const {
  table.add<commands::inspect::InspectParams>("inspect", {}, commands::inspect::read_inspect_params,
                                              commands::inspect::handle);
  // Has its own parameter type, so changes to InspectParams do not reach it.
  table.add<commands::inspect::Tier2RunParams>("inspect_tier2_run", {}, commands::inspect::read_tier2_run_params,
                                               commands::inspect::handle_tier2_run);
}

}  // namespace qor::inspect
