// The commands of callgraph_store::Module.
#include "callgraph_store/module.h"

#include "commands/call_walks.h"
#include "commands/trace_to_symbol.h"

namespace qor::callgraph_store {

// Every command here uses CallgraphParams but has its own reader, so a field added to the struct
// becomes visible to all these handlers.
void Module::register_commands(module::CommandTable& table) const {
  namespace walks = commands::call_walks;
  table.add<CallgraphParams>("callers", {.path_keys = {"file"}}, walks::read_callers_params, walks::handle_callers);
  table.add<CallgraphParams>("call_tree", {.path_keys = {"file"}}, walks::read_call_tree_params,
                             walks::handle_call_tree);
  table.add<CallgraphParams>("trace_to", {.path_keys = {"file"}}, walks::read_trace_to_params, walks::handle_trace_to);
  // This request can name a second file, so "toFile" is listed too and a NUL is refused in both
  // keys.
  table.add<CallgraphParams>("trace_to_symbol", {.path_keys = {"file", "toFile"}},
                             commands::trace_to_symbol::read_params, commands::trace_to_symbol::handle);
  table.add<CallgraphParams>("impact", {.path_keys = {"file"}}, walks::read_impact_params, walks::handle_impact);
}

}  // namespace qor::callgraph_store
