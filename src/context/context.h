// AppContext: the one object that holds the state of a bridge process. Built once at start-up,
// kept on the main thread, lent to every handler for one command, dropped at shutdown.
//
// Threading: only the main thread touches the context, so its plain members carry no lock.
// Worker threads never see it; they get clones of the shared handles it holds (the symbol cache,
// the stdout writer, the frame-sink slot, the language-server child registry). Members of
// subsystems that are not built yet join here with their own code.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bridge/push_frame.h"
#include "bridge/stdout_writer.h"
#include "support/channel.h"
#include "context/config.h"
#include "context/ignore_matcher.h"
#include "context/paths.h"
#include "context/status_notifier.h"
#include "db/state_db.h"
#include "fs_watch/notifier.h"
#include "inspect/worker_pool.h"
#include "lsp/manager.h"
#include "parser/file_parser.h"
#include "parser/resolver.h"
#include "parser/symbol_cache.h"
#include "support/protocol.h"

namespace qor::context {

// The inspection numbers of the status bar; absent until inspection results arrive.
struct InspectCounters {
  std::optional<std::uint64_t> dead_code, unused_exports, duplicates, todos;
  bool tier2_stale = false;
};

// Tool warnings computed after a configure, tagged with that configure's generation so that the
// warnings of a superseded configure are never shown.
struct ConfigureWarningsMessage {
  std::uint64_t generation = 0;
  bridge::ConfigureWarningsFrame frame;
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

  void set_harness(config::Harness h) { harness = h; }
  const std::optional<std::filesystem::path>& project_root() const { return project_root_; }
  void set_project_root(std::optional<std::filesystem::path> root) { project_root_ = std::move(root); }
  void set_worktree_info(bool is_worktree, std::optional<std::filesystem::path> common_dir) {
    worktree_bridge = is_worktree;
    git_common_dir = std::move(common_dir);
  }
  void set_degraded_reasons(std::vector<std::string> reasons) { degraded_reasons = std::move(reasons); }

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

  // Empties the shared symbol cache and returns its new generation.
  std::uint64_t clear_symbol_cache();

  // The "status_bar" counters, or nothing until the inspection counts are known.
  std::optional<nlohmann::json> status_bar() const;

  // A copy of the installed frame sink, or nothing before start-up installed one.
  std::optional<bridge::FrameSink> frame_sink() const { return frame_sink_slot->get(); }

  // Resolves a path a command named against the project root; an error response when refused.
  tl::expected<std::filesystem::path, protocol::BridgeResponse> validate_path(std::string_view request_id,
                                                                              std::string_view path) const;

  // Symbol extraction for every command; shares its cache with `symbol_cache`.
  parser::FileParser parser;
  std::shared_ptr<parser::SymbolCache> symbol_cache;
  // Finds the definitions of a name in a file, following re-exports; borrows `parser`.
  std::unique_ptr<parser::SymbolResolver> resolver;
  // The path rules in force, for calls that take them (the resolver's re-export following).
  PathPolicy path_policy() const { return {config.restrict_to_project_root, config.project_root}; }

  config::Config config;
  std::optional<config::Harness> harness;
  bool worktree_bridge = false;  // a linked git worktree must not build shared stores
  std::optional<std::filesystem::path> git_common_dir;
  std::vector<std::string> degraded_reasons;  // "home_root", "search_too_many_files:20000"
  std::shared_ptr<const IgnoreMatcher> ignore_matcher;
  // The cross-process lock of checkpoint changes, derived from the configured project root so that
  // bridges on one project exclude each other wherever they were started. Unset before configure.
  std::optional<std::filesystem::path> checkpoint_lock_path;

  // Incremented by every successful configure; results of an older generation are dropped.
  std::atomic<std::uint64_t> configure_generation{0};
  // The warnings probe sends on clones of the sender; the idle tick drains the receiver.
  Sender<ConfigureWarningsMessage> configure_warnings_tx;
  Receiver<ConfigureWarningsMessage> configure_warnings_rx;
  InspectCounters inspect_counters;

  std::unique_ptr<inspect::WorkerPool> inspect_pool;
  std::shared_ptr<lsp::manager::ChildRegistry> lsp_child_registry;
  // Every running language server; shares `lsp_child_registry` with the signal thread.
  std::unique_ptr<lsp::manager::LspManager> lsp_manager;
  std::shared_ptr<bridge::StdoutWriter> stdout_writer;
  std::shared_ptr<bridge::FrameSinkSlot> frame_sink_slot;
  StatusNotifier status_notifier;

  // --- File watching: the watcher thread configure starts, drained by the idle tick. ---
  // Receiving end of the project watcher's channel (commands/configure_watcher.h). Empty before
  // configure, when QOR_TEST_DISABLE_FILE_WATCHER is "1", and after the watcher failed: the drain
  // (bridge/file_changes.h) then drops it and adds "watcher_unavailable" to `degraded_reasons`.
  Receiver<fs_watch::Result> file_watch_rx;
  // The user's global git excludes file as the current watcher located it (unset when git names
  // none). A change to it is an ignore-rule change; kept here so a tick need not ask git again.
  std::optional<std::filesystem::path> watched_global_excludes;

 private:
  std::optional<std::filesystem::path> project_root_;
  db::StateDbHandle state_db_;
};

}  // namespace qor::context
