// The commands of callgraph::Module.
#include "callgraph/module.h"

#include "commands/trace_data.h"

namespace qor::callgraph {

void Module::register_commands(module::CommandTable& table) const {
  table.add_plain("trace_data", commands::trace_data::handle);
}

}  // namespace qor::callgraph
