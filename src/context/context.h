// AppContext: the one object that holds the state of a bridge process. Built once at start-up,
// kept on the main thread, lent to every handler for one command, dropped at shutdown.
//
// It holds the facilities no single subsystem owns (the configuration, the project identity, the
// ignore rules, the parser with its shared symbol cache, the state database, the configure
// warnings probe's channel, the writer and the frames), and one ordered set of modules
// (module/module_set.h), each of which owns a subsystem's state and steps. A handler reaches a
// subsystem with `ctx.module<search_index::Module>()`; a step of a module receives `env()`, never
// the context.
//
// Threading: only the main thread touches the context, so its plain members carry no lock.
// Worker threads never see it; they get clones of the shared handles it holds (the symbol cache,
// the stdout writer, the frame-sink slot, the language-server child registry).
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "callgraph_store/state.h"
#include "config/config.h"
#include "config/project_identity.h"
#include "context/status_notifier.h"
#include "db/state_db.h"
#include "format/warnings_probe.h"
#include "ignore/project_rules.h"
#include "module/module_set.h"
#include "parser/file_parser.h"
#include "parser/resolver.h"
#include "parser/symbol_cache.h"
#include "support/paths.h"
#include "support/protocol.h"
#include "support/stdout_writer.h"

namespace qor::write_pipeline {
struct EditServices;
}

namespace qor::callgraph_store {
struct StoreAccess;
}

namespace qor::context {

class AppContext {
 public:
  AppContext();  // the default parser and configuration
  AppContext(parser::FileParser parser, config::Config config);
  AppContext(const AppContext&) = delete;
  AppContext& operator=(const AppContext&) = delete;
  ~AppContext();

  // The subsystem of type M (a programming error when the set lacks it).
  template <class M>
  M& module() const {
    return modules.get<M>();
  }

  // The facilities a module's step receives, for one call.
  module::Env env();
  // What the write road works with for one request: the backups, the configuration and the
  // language servers' post-edit step.
  write_pipeline::EditServices edit_services();

  // <storage root>/<harness>. Before configure there is no harness: the request fails loudly
  // (an exception the dispatch answers), since no handler may get this far without one.
  std::filesystem::path harness_storage_dir() const;
  // The configured storage directory, else the default cache root.
  std::filesystem::path storage_root() const;
  // The project root as configure resolved it; unset before configure.
  const std::optional<std::filesystem::path>& project_root() const { return project.root; }

  // The state database slot: empty until configure opens qor.db (and again when opening failed).
  // Handlers copy the handle out for one call.
  db::StateDbHandle state_db() const { return state_db_; }
  void set_state_db(db::StateDbHandle handle) { state_db_ = std::move(handle); }

  // The project's call-graph store: Ready (opened now or earlier), Building (a cold build runs, was
  // just started, ended without a store, or its store is being brought up to date), Unavailable (no
  // root; a worktree without a ready store) or Error. May start the cold build and wait for it up to
  // QOR_CALLGRAPH_BUILD_WAIT_MS.
  callgraph_store::CallgraphStoreHandle callgraph_store();
  // What a call-walk command's road needs of the project: its root, whether it only reads the
  // store, and the request above. Borrows this context for the request.
  callgraph_store::StoreAccess callgraph_store_access();

  // Whether a changed path lies outside the project's file set (ignore::ProjectRules).
  bool is_ignored_path(const std::filesystem::path& path) const { return ignore.is_ignored(path); }

  // Empties the shared symbol cache and returns its new generation.
  std::uint64_t clear_symbol_cache();

  // The "status_bar" counters, or nothing until the inspection counts are known.
  std::optional<nlohmann::json> status_bar() const;

  // A copy of the installed frame sink, or nothing before start-up installed one.
  std::optional<bridge::FrameSink> frame_sink() const { return frame_sink_slot->get(); }

  // Resolves a path a command named against the project root; an error response when refused.
  tl::expected<std::filesystem::path, protocol::BridgeResponse> validate_path(std::string_view request_id,
                                                                              std::string_view path) const;
  // The same, for commands that act on a symbolic link itself rather than on its target: the
  // target must pass the check, but a final link keeps its own name (in its resolved directory).
  tl::expected<std::filesystem::path, protocol::BridgeResponse> validate_path_keep_link(std::string_view request_id,
                                                                                        std::string_view path) const;
  // The same, for commands that move or delete whatever is at the path: the directory holding it is
  // resolved and checked, the final name is kept, so a final symbolic link is neither followed
  // nor its target checked.
  tl::expected<std::filesystem::path, protocol::BridgeResponse> validate_path_no_follow(std::string_view request_id,
                                                                                        std::string_view path) const;
  // The path a read-only command means: relative to the project root when there is one, never
  // refused.
  std::filesystem::path resolve_unchecked(std::string_view path) const;
  // The path rules in force, for calls that take them (the resolver's re-export following).
  paths::PathPolicy path_policy() const { return {config.restrict_to_project_root, config.project_root}; }

  // --- Configuration and project ---
  // Every option; replaced whole by configure.
  config::Config config;
  // Harness, root, worktree, degraded reasons.
  config::ProjectIdentity project;
  // The project's ignore rules; rebuilt by configure and on an ignore-rule change.
  ignore::ProjectRules ignore;

  // --- Parsing and symbols ---
  // Symbol extraction for every command; shares its cache with `symbol_cache`.
  parser::FileParser parser;
  std::shared_ptr<parser::SymbolCache> symbol_cache;
  // Symbol-cache pre-warms still running on their threads (each search-index build ends in one);
  // the warm-up mode waits for them, since the cache reaches disk only at their end.
  std::shared_ptr<std::atomic<std::uint64_t>> symbol_prewarms = std::make_shared<std::atomic<std::uint64_t>>(0);
  // Finds the definitions of a name in a file, following re-exports; borrows `parser`.
  std::unique_ptr<parser::SymbolResolver> resolver;

  // --- Configure warnings: the probe's channel and generation ---
  format::probe::ConfigureWarnings configure_warnings;

  // --- Output: the bridge's writer and the frames every producer pushes ---
  std::shared_ptr<bridge::StdoutWriter> stdout_writer;
  std::shared_ptr<bridge::FrameSinkSlot> frame_sink_slot;
  StatusNotifier status_notifier;

  // --- Every subsystem, in the order of their steps (context/modules.cpp) ---
  module::ModuleSet modules;

  // Runs a request built in-process through the bridge's command table, on this thread, with the
  // table's NUL check and gates: how a handler runs another command (a rewritten shell line's
  // tool). Installed by the bridge's dispatch before it runs the first command.
  std::function<protocol::BridgeResponse(const protocol::RawRequest&)> run_in_process;

 private:
  db::StateDbHandle state_db_;
  std::filesystem::path storage_root_;  // what env() lends; follows the configuration
};

// Fills the context's set with every subsystem's module, in the order of their steps.
void add_modules(AppContext& ctx);

}  // namespace qor::context
