// The commands of reading::Module.
#include "reading/module.h"

#include "commands/conflicts.h"
#include "commands/outline.h"
#include "commands/read.h"
#include "commands/zoom.h"

namespace qor::reading {

// Each entry ties a command name to the reader that turns the raw request into one parameter
// struct and to the handler that takes that same struct, so the type argument, reader and handler
// have to change together.
void Module::register_commands(module::CommandTable& table) const {
  table.add<commands::read::ReadParams>("read", {.path_keys = {"file"}}, commands::read::read_read_params,
                                        commands::read::handle);
  table.add<commands::outline::OutlineParams>("outline", {.path_keys = {"file", "files", "directory", "directories"}},
                                              commands::outline::read_outline_params, commands::outline::handle);
  table.add<commands::zoom::ZoomParams>("zoom", {.path_keys = {"file"}}, commands::zoom::read_zoom_params,
                                        commands::zoom::handle);
  // Callers send "git_conflicts", while the code lives in the conflicts namespace; renaming the
  // namespace must leave the string alone.
  table.add<commands::conflicts::ConflictsParams>("git_conflicts", {.path_keys = {"path"}},
                                                  commands::conflicts::read_conflicts_params,
                                                  commands::conflicts::handle);
}

}  // namespace qor::reading
