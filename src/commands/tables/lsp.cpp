// The commands of lsp::Module.
#include "lsp/module.h"

#include "commands/lsp_diagnostics.h"
#include "commands/lsp_find_references.h"
#include "commands/lsp_goto_definition.h"
#include "commands/lsp_hover.h"
#include "commands/lsp_inspect.h"
#include "commands/lsp_prepare_rename.h"
#include "commands/lsp_rename.h"

namespace qor::lsp {

void Module::register_commands(module::CommandTable& table) const {
  using position_request::PositionParams;
  // Diagnostics can be asked for a file or a directory, so both keys are listed.
  table.add<commands::lsp_diagnostics::DiagnosticsParams>("lsp_diagnostics", {.path_keys = {"file", "directory"}},
                                                          commands::lsp_diagnostics::read_params,
                                                          commands::lsp_diagnostics::handle);
  // Hover, goto definition and prepare rename all take PositionParams, so a change to that type
  // reaches all three handlers, though each command has its own reader.
  table.add<PositionParams>("lsp_hover", {.path_keys = {"file"}}, commands::lsp_hover::read_params,
                            commands::lsp_hover::handle);
  table.add<PositionParams>("lsp_goto_definition", {.path_keys = {"file"}}, commands::lsp_goto_definition::read_params,
                            commands::lsp_goto_definition::handle);
  // Takes its own ReferencesParams where the plain position commands share one type, so its fields
  // can change without touching them.
  table.add<commands::lsp_find_references::ReferencesParams>("lsp_find_references", {.path_keys = {"file"}},
                                                             commands::lsp_find_references::read_params,
                                                             commands::lsp_find_references::handle);
  table.add<PositionParams>("lsp_prepare_rename", {.path_keys = {"file"}}, commands::lsp_prepare_rename::read_params,
                            commands::lsp_prepare_rename::handle);
  // Not the same type as prepare_rename's: that command takes only PositionParams, while this one
  // has RenameParams.
  table.add<commands::lsp_rename::RenameParams>("lsp_rename", {.path_keys = {"file"}},
                                                commands::lsp_rename::read_params, commands::lsp_rename::handle);
  // This InspectParams is the one in lsp_inspect, distinct from the type of the same name behind
  // the "inspect" command.
  table.add<commands::lsp_inspect::InspectParams>("lsp_inspect", {.path_keys = {"file"}},
                                                  commands::lsp_inspect::read_params, commands::lsp_inspect::handle);
}

}  // namespace qor::lsp
