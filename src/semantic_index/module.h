// The semantic search subsystem's module: the semantic index's slot (the index semantic_search
// reads, the build thread's channel, the refresh worker's channels, the changes queued for it and
// the retries of transient failures) and its steps in the bridge's life: configure starts the
// build (or loads semantic.bin), the idle tick installs what the build and the worker deliver and
// retries failed refreshes, file changes and ignore-rule changes reach the worker, status and the
// warm-up mode report the index. Its command is semantic_search.
//
// Threading: main thread only; the build and the worker run on threads of build.h.
#pragma once

#include "module/module.h"
#include "semantic_index/state.h"

namespace qor::semantic_index {

class Module final : public module::Module {
 public:
  std::string_view name() const override { return "semantic_index"; }
  // Defined beside the handlers, in commands/tables/.
  void register_commands(module::CommandTable& table) const override;

  void configure(module::Env& env, const module::ConfigureEvent& event) override;
  void collect(module::Env& env, module::TickReport& report) override;
  // Changes the watcher found in this tick go out in the same tick.
  void settle(module::Env& env, module::TickReport& report) override;
  bool collect_builds(module::Env& env) override;
  bool files_changed(module::Env& env, const module::FileChanges& changes) override;
  bool ignore_rules_changed(module::Env& env) override;
  void status(const module::Env& env, std::string_view session, nlohmann::json& snapshot) const override;
  std::optional<module::WarmupArea> warmup_area(const module::Env& env, std::string_view area) const override;

  SemanticIndexState state;
};

}  // namespace qor::semantic_index
