// The language-server subsystem's module: every running server (the manager), the registry of
// their process groups that the signal thread kills, and the resolved tsconfig.json rules the
// status bar's diagnostic counts follow. Its steps: configure forgets the tsconfig rules and which
// servers failed to start, the idle tick applies what the servers pushed (after the file changes
// of the tick), file changes drop what servers said about deleted files, status counts the
// servers, shutdown asks each server to shut down. Its commands are the lsp_* family. It also
// gives the write road its post-edit step: the notices every edit sends the servers
// (lsp/edit_notices.h).
//
// Threading: main thread only, but for the child registry, which the signal thread shares.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "config/config.h"
#include "lsp/edit_sync.h"
#include "lsp/manager.h"
#include "lsp/tsconfig_membership.h"
#include "module/module.h"

namespace qor::lsp {

class Module final : public module::Module {
 public:
  // `config` and `root` are the context's, which outlive the module; the notices read them at
  // each edit.
  Module(const config::Config& config, const std::optional<std::filesystem::path>& root);

  std::string_view name() const override { return "lsp"; }
  // Defined beside the handlers, in commands/tables/.
  void register_commands(module::CommandTable& table) const override;

  void configure(module::Env& env, const module::ConfigureEvent& event) override;
  void settle(module::Env& env, module::TickReport& report) override;
  bool files_changed(module::Env& env, const module::FileChanges& changes) override;
  void status(const module::Env& env, std::string_view session, nlohmann::json& snapshot) const override;
  void shutdown(module::Env& env) override;
  std::optional<module::SignalTeardown> signal_teardown() override;

  // Errors and warnings among the stored diagnostics, as the status bar counts them: under a root,
  // two servers reporting the same finding count once, and files their tsconfig.json leaves out do
  // not count.
  void count_diagnostics(const std::optional<std::filesystem::path>& root, std::uint64_t& errors,
                         std::uint64_t& warnings) const;

  std::shared_ptr<manager::ChildRegistry> child_registry;
  // Every running language server; shares `child_registry` with the signal thread.
  std::unique_ptr<manager::LspManager> manager;
  // What the write road tells those servers after an edit.
  edit_sync::ServerEditNotices edit_notices;
  // Resolved tsconfig.json rules for the status bar's counts; emptied by configure and when a
  // tsconfig file changes. A cache, so the const status bar may fill it.
  mutable tsconfig_membership::TsconfigCache tsconfig_cache;
};

}  // namespace qor::lsp
