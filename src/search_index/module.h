// The lexical search subsystem's module: the trigram index, its running build and the changes
// queued for it, with its steps in the bridge's life (configure starts the build or reuses the
// cache, the idle tick installs a finished build, file changes update the index, an ignore-rule
// change rebuilds it, status and the warm-up mode report it). Its commands are grep and glob.
//
// Threading: main thread only, like every module; the builds run on threads of build_start.h.
#pragma once

#include "module/module.h"
#include "search_index/build_start.h"
#include "search_index/state.h"

namespace qor::search_index {

class Module final : public module::Module {
 public:
  std::string_view name() const override { return "search_index"; }
  // Defined beside the handlers, in commands/tables/.
  void register_commands(module::CommandTable& table) const override;

  void configure(module::Env& env, const module::ConfigureEvent& event) override;
  void collect(module::Env& env, module::TickReport& report) override;
  bool collect_builds(module::Env& env) override;
  bool files_changed(module::Env& env, const module::FileChanges& changes) override;
  bool ignore_rules_changed(module::Env& env) override;
  void status(const module::Env& env, std::string_view session, nlohmann::json& snapshot) const override;
  std::optional<module::WarmupArea> warmup_area(const module::Env& env, std::string_view area) const override;

  // The index the handlers read, its running build and the changes queued for it.
  SearchIndexState state;
};

// What a build of the configured project starts from (the root, the cache directory, the options,
// the symbol-cache generation its pre-warm belongs to).
SearchIndexStart build_start_for(const module::Env& env);

}  // namespace qor::search_index
