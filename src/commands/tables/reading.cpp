// The commands of reading::Module.
#include "reading/module.h"

#include "commands/conflicts.h"
#include "commands/outline.h"
#include "commands/read.h"
#include "commands/zoom.h"

namespace qor::reading {

void Module::register_commands(module::CommandTable& table) const {
  table.add<commands::read::ReadParams>("read", commands::read::read_read_params, commands::read::handle);
  table.add<commands::outline::OutlineParams>("outline", commands::outline::read_outline_params,
                                              commands::outline::handle);
  table.add<commands::zoom::ZoomParams>("zoom", commands::zoom::read_zoom_params, commands::zoom::handle);
  table.add<commands::conflicts::ConflictsParams>("git_conflicts", commands::conflicts::read_conflicts_params,
                                                  commands::conflicts::handle);
}

}  // namespace qor::reading
