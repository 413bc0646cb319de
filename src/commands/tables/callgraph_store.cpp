// The commands of callgraph_store::Module.
#include "callgraph_store/module.h"

#include "commands/call_tree.h"
#include "commands/callers.h"
#include "commands/impact.h"
#include "commands/trace_to.h"
#include "commands/trace_to_symbol.h"

namespace qor::callgraph_store {

void Module::register_commands(module::CommandTable& table) const {
  table.add_plain("callers", commands::callers::handle);
  table.add_plain("call_tree", commands::call_tree::handle);
  table.add_plain("trace_to", commands::trace_to::handle);
  table.add_plain("trace_to_symbol", commands::trace_to_symbol::handle);
  table.add_plain("impact", commands::impact::handle);
}

}  // namespace qor::callgraph_store
