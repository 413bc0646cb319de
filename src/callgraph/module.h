// The in-memory call graph's module: the call data of the project's files that trace_data and
// symbol moves read, installed empty for each configured root and filled on demand. File changes
// drop the call data of the changed source files; an ignore-rule change drops the root's ignore
// files, and with them the file list and the reverse index. Its command is trace_data.
//
// Threading: main thread only.
#pragma once

#include <optional>

#include "callgraph/call_graph.h"
#include "module/module.h"

namespace qor::callgraph {

class Module final : public module::Module {
 public:
  std::string_view name() const override { return "callgraph"; }
  // Defined beside the handlers, in commands/tables/.
  void register_commands(module::CommandTable& table) const override;
  // Call data extracted for an earlier configure may belong to another root or be stale.
  void configure(module::Env& env, const module::ConfigureEvent& event) override;
  bool files_changed(module::Env& env, const module::FileChanges& changes) override;
  bool ignore_rules_changed(module::Env& env) override;

  // Empty before configure.
  std::optional<CallGraph> graph;
};

}  // namespace qor::callgraph
