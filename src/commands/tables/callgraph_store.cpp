// The commands of callgraph_store::Module.
#include "callgraph_store/module.h"

#include "commands/call_tree.h"
#include "commands/callers.h"
#include "commands/impact.h"
#include "commands/trace_to.h"
#include "commands/trace_to_symbol.h"

namespace qor::callgraph_store {

void Module::register_commands(module::CommandTable& table) const {
  table.add<CallgraphParams>("callers", commands::callers::read_params, commands::callers::handle);
  table.add<CallgraphParams>("call_tree", commands::call_tree::read_params, commands::call_tree::handle);
  table.add<CallgraphParams>("trace_to", commands::trace_to::read_params, commands::trace_to::handle);
  table.add<CallgraphParams>("trace_to_symbol", commands::trace_to_symbol::read_params,
                             commands::trace_to_symbol::handle);
  table.add<CallgraphParams>("impact", commands::impact::read_params, commands::impact::handle);
}

}  // namespace qor::callgraph_store
