// The commands of reading::Module.
#include "reading/module.h"

#include "commands/conflicts.h"
#include "commands/outline.h"
#include "commands/read.h"
#include "commands/zoom.h"

namespace qor::reading {

void Module::register_commands(module::CommandTable& table) const {
  table.add_plain("read", commands::read::handle);
  table.add_plain("outline", commands::outline::handle);
  table.add_plain("zoom", commands::zoom::handle);
  table.add_plain("git_conflicts", commands::conflicts::handle);
}

}  // namespace qor::reading
