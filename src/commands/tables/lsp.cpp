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
  table.add_plain("lsp_diagnostics", commands::lsp_diagnostics::handle);
  table.add_plain("lsp_hover", commands::lsp_hover::handle);
  table.add_plain("lsp_goto_definition", commands::lsp_goto_definition::handle);
  table.add_plain("lsp_find_references", commands::lsp_find_references::handle);
  table.add_plain("lsp_prepare_rename", commands::lsp_prepare_rename::handle);
  table.add_plain("lsp_rename", commands::lsp_rename::handle);
  table.add_plain("lsp_inspect", commands::lsp_inspect::handle);
}

}  // namespace qor::lsp
