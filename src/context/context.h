// AppContext: the one object that holds the state of a bridge process. Built once at start-up,
// kept on the main thread, lent to every handler for one command, dropped at shutdown.
//
// Threading: only the main thread touches the context, so its plain members carry no lock.
// Worker threads never see it; they get clones of the shared handles it holds (the symbol cache,
// the stdout writer, the frame-sink slot, the language-server child registry).
//
// Subsystem hooks. Each subsystem keeps its state in one slot below, of a type from its own folder,
// and offers the same four steps, each called from one list on the main thread:
//   configure  from commands::configure::handle, in the order of configure's steps, after the
//              request was validated (a step never fails the request; it logs and degrades);
//   idle tick  from bridge::idle_tick, between requests; never blocks; publishes the status when
//              it changed what the status reports;
//   status     from commands::status::build_snapshot, reading only; adds its members;
//   shutdown   from bridge::shutdown_bridge, once, before the process exits.
// A subsystem without work in a step has no entry in that list; the steps of subsystems still to
// come stand at their place as named empty functions. A new subsystem adds its slot here and one
// line to each list it takes part in; its code stays in its folder.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backup/store.h"
#include "callgraph/call_graph.h"
#include "callgraph_store/keeper.h"
#include "checkpoint/store.h"
#include "support/push_frame.h"
#include "support/stdout_writer.h"
#include "support/channel.h"
#include "config/config.h"
#include "context/paths.h"
#include "config/project_identity.h"
#include "context/status_notifier.h"
#include "context/warnings_probe.h"
#include "db/state_db.h"
#include "fs_watch/project_watcher.h"
#include "ignore/matcher.h"
#include "inspect/worker_pool.h"
#include "lsp/edit_sync.h"
#include "lsp/manager.h"
#include "lsp/tsconfig_membership.h"
#include "parser/file_parser.h"
#include "parser/resolver.h"
#include "parser/symbol_cache.h"
#include "search_index/state.h"
#include "semantic_index/state.h"
#include "support/protocol.h"

namespace qor::context {

// The inspection numbers of the status bar; absent until inspection results arrive.
struct InspectCounters {
  std::optional<std::uint64_t> dead_code, unused_exports, duplicates, todos;
  bool tier2_stale = false;
};

// The configure-warnings probe's slot: its channel and the generation that tells a current
// configure's warnings from a superseded one's.
struct ConfigureWarnings {
  ConfigureWarnings();
  // Incremented by every successful configure; results of an older generation are dropped.
  std::atomic<std::uint64_t> generation{0};
  // The warnings probe sends on clones of the sender; the idle tick drains the receiver.
  Sender<ConfigureWarningsMessage> tx;
  Receiver<ConfigureWarningsMessage> rx;
};

class AppContext {
 public:
  AppContext();  // the default parser and configuration
  AppContext(parser::FileParser parser, config::Config config);
  AppContext(const AppContext&) = delete;
  AppContext& operator=(const AppContext&) = delete;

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
  void clear_state_db() { state_db_.reset(); }

  void clear_ignore_matcher() { ignore_matcher.reset(); }
  // Rebuilds the project's ignore rules from the configured root (none without a root).
  void rebuild_ignore_matcher();
  // Whether a changed path lies outside the project's file set: below an excluded directory
  // (".git", "node_modules", "target"…; only the components below the root count) or ignored by
  // the project's rules.
  bool is_ignored_path(const std::filesystem::path& path) const;

  // The project's call-graph store: Ready (opened now or earlier), Building (a cold build runs, was
  // just started, ended without a store, or its store is being brought up to date), Unavailable (no
  // root; a worktree without a ready store) or Error. May start the cold build and wait for it up to
  // QOR_CALLGRAPH_BUILD_WAIT_MS.
  callgraph_store::CallgraphStoreHandle callgraph_store();

  // Empties the shared symbol cache and returns its new generation.
  std::uint64_t clear_symbol_cache();

  // The "status_bar" counters, or nothing until the inspection counts are known.
  std::optional<nlohmann::json> status_bar() const;
  // Errors and warnings among the stored language-server diagnostics (see status_bar).
  void count_diagnostics(std::uint64_t& errors, std::uint64_t& warnings) const;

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

  // --- Configuration and project (the project-context subsystem) ---
  // Every option; replaced whole by configure.
  config::Config config;
  // Harness, root, worktree, degraded reasons.
  config::ProjectIdentity project;
  // The project's ignore rules; rebuilt by configure and on an ignore-rule change.
  std::shared_ptr<const ignore::IgnoreMatcher> ignore_matcher;

  // --- Parsing and symbols ---
  // Symbol extraction for every command; shares its cache with `symbol_cache`.
  parser::FileParser parser;
  std::shared_ptr<parser::SymbolCache> symbol_cache;
  // Symbol-cache pre-warms still running on their threads (each search-index build ends in one);
  // the warm-up mode waits for them, since the cache reaches disk only at their end.
  std::shared_ptr<std::atomic<std::uint64_t>> symbol_prewarms = std::make_shared<std::atomic<std::uint64_t>>(0);
  // Finds the definitions of a name in a file, following re-exports; borrows `parser`.
  std::unique_ptr<parser::SymbolResolver> resolver;

  // --- Call graph: the in-memory call data of the project's files, used by the main thread only;
  // configure installs an empty one for the root. ---
  std::optional<callgraph::CallGraph> callgraph;
  // --- Call-graph store: the project's open store, its running cold build, the changes held for
  // it, the rebuild request, and the worker thread that refreshes and rebuilds it. ---
  callgraph_store::StoreKeeper callgraph_store_slot;

  // --- Lexical search: the trigram index, its running build and the changes queued for it. ---
  search_index::SearchIndexState search;

  // --- Semantic search: the status, the index semantic_search reads (`semantic.current_index()`),
  // the running build's channel, the refresh worker's channels and the changes queued for it. ---
  semantic_index::SemanticIndexState semantic;

  // --- File watching: the watcher thread configure starts, drained by the idle tick. ---
  // Empty before configure, when QOR_TEST_DISABLE_FILE_WATCHER is "1", and after the watcher
  // failed: the drain (bridge/file_changes.h) then drops it and adds "watcher_unavailable" to the
  // degraded reasons.
  fs_watch::ProjectWatcher watcher;

  // --- Backups: every file the system's tools change is backed up here first; configure points
  // it at disk. ---
  backup::BackupStore backups;
  // Named checkpoints of file sets, in memory; configure points its lock at the project.
  checkpoint::CheckpointStore checkpoints;

  // --- Configure warnings ---
  ConfigureWarnings configure_warnings;

  // --- Inspections ---
  InspectCounters inspect_counters;
  std::unique_ptr<inspect::WorkerPool> inspect_pool;

  // --- Language servers ---
  std::shared_ptr<lsp::manager::ChildRegistry> lsp_child_registry;
  // Every running language server; shares `lsp_child_registry` with the signal thread.
  std::unique_ptr<lsp::manager::LspManager> lsp_manager;
  // What the write road tells those servers after an edit (lsp/edit_notices.h).
  lsp::edit_sync::ServerEditNotices edit_notices{lsp_manager.get(), config, project.root};
  // Resolved tsconfig.json rules for the status bar's counts; emptied by configure and when a
  // tsconfig file changes. A cache, so the const status bar may fill it.
  mutable lsp::tsconfig_membership::TsconfigCache tsconfig_cache;

  // --- Output: the bridge's writer and the frames every producer pushes ---
  std::shared_ptr<bridge::StdoutWriter> stdout_writer;
  std::shared_ptr<bridge::FrameSinkSlot> frame_sink_slot;
  StatusNotifier status_notifier;

 private:
  db::StateDbHandle state_db_;
};

}  // namespace qor::context
