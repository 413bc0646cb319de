// The call-graph store's module: the store's keeper (keeper.h: the open store, its cold build, the
// changes held for it and the worker thread that refreshes and rebuilds it), with its steps in the
// bridge's life. Configure forgets the previous project's store (the same root again asks for a
// rebuild); the idle tick collects a finished build, or a store opened from disk once it has
// caught up with the files, without blocking; saved files and an ignore-rule change become the
// worker's jobs. Its commands are the call-graph walks (callers, call_tree, impact, trace_to,
// trace_to_symbol).
//
// Threading: main thread only, like every module; the store's work runs on the keeper's threads.
#pragma once

#include <cstdint>
#include <optional>

#include "callgraph_store/keeper.h"
#include "module/module.h"

namespace qor::callgraph_store {

class Module final : public module::Module {
 public:
  std::string_view name() const override { return "callgraph_store"; }
  // Defined beside the handlers, in commands/tables/.
  void register_commands(module::CommandTable& table) const override;

  void configure(module::Env& env, const module::ConfigureEvent& event) override;
  // The status does not report the store, so nothing here changes the status.
  void collect(module::Env& env, module::TickReport& report) override;
  bool files_changed(module::Env& env, const module::FileChanges& changes) override;
  bool ignore_rules_changed(module::Env& env) override;

  // Where the configured project's store is, how this bridge may use it and the session tags to
  // hand on, as of now.
  static StoreSite site(const module::Env& env);

  // The store for a request (see StoreKeeper::request).
  CallgraphStoreHandle request(const module::Env& env, std::optional<std::uint64_t> build_wait_ms);
  // A finished build or refresh, collected; a failed refresh of the changes held during a build
  // goes to `on_refresh_failure` when set. True when the keeper's slot changed.
  bool collect_build(const module::Env& env, const PostBuildRefreshFailure& on_refresh_failure = {});

  StoreKeeper keeper;
};

}  // namespace qor::callgraph_store
