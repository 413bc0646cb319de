// The commands of callgraph::Module.
#include "callgraph/module.h"

#include "commands/trace_data.h"

namespace qor::callgraph {

void Module::register_commands(module::CommandTable& table) const {
  // The parameter type belongs to callgraph_store, so changing CallgraphParams there also affects
  // this command's reader and handler.
  table.add<callgraph_store::CallgraphParams>("trace_data", {.path_keys = {"file"}}, commands::trace_data::read_params,
                                              commands::trace_data::handle);
}

}  // namespace qor::callgraph
