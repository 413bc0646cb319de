// The owner of the project's call-graph store: the open store handle, the cold build that makes
// one, the changes held while that build runs, and the worker thread (store_worker.h) that keeps
// the open store in step with the files on disk. Requests get the store from here (opened, or a
// cold build started and, when asked, waited for); saved files, an ignore-rule change and the
// catch-up of a store opened from disk become jobs of the worker; the idle tick collects what the
// cold build and the worker delivered without blocking. A store opened from disk, like a build's,
// is answered as building until its catch-up is done. A linked worktree's bridge only opens the
// store its main checkout built and never writes.
//
// A configure that changes the project retires the worker with the project: its queued jobs are
// dropped, the job in progress finishes on the old project's store handle and its report is never
// read, and the new project gets a worker of its own on first use.
//
// Threading: one thread (the bridge's main thread) calls every member. The cold build runs on a
// detached thread of its own and reports through a channel; the worker runs on its own thread. The
// main thread never holds the store's lock while it waits for the worker, and the worker never
// waits for the main thread, so the two never deadlock; a query that meets a running refresh waits
// for the store's lock and then sees the refresh whole.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "callgraph_store/error.h"
#include "callgraph_store/state.h"
#include "callgraph_store/store.h"
#include "callgraph_store/store_worker.h"
#include "support/channel.h"
#include "support/log_ctx.h"

namespace qor::callgraph_store {

// Where the configured project's store is and how this bridge may use it, as of one call.
struct StoreSite {
  std::optional<std::filesystem::path> root;  // none before a project root is known
  std::filesystem::path dir;                  // the store directory of the harness
  bool read_only = false;  // a linked worktree's bridge: reads its main checkout's store, writes nothing
  log_ctx::Tag session;    // the requesting session, which a cold build started now adopts
  log_ctx::Tag log_tag;    // the tag the caller's log lines carry now, which the worker's jobs adopt
};

// Who hears of a failed refresh of the files changed during a build: by default the log; the
// warm-up mode, which has no log reader, tells its user directly. Either way the files are marked
// stale and the store is installed.
using PostBuildRefreshFailure = std::function<void(const std::string& why)>;

class StoreKeeper {
 public:
  StoreKeeper();
  // Joins the worker threads after the jobs they are running; a cold build goes on detached.
  ~StoreKeeper();
  StoreKeeper(const StoreKeeper&) = delete;
  StoreKeeper& operator=(const StoreKeeper&) = delete;

  // Configure: the store, a running build (it goes on detached, its result unread), the held
  // changes and the worker are forgotten; `same_root` asks the next request to build afresh.
  void reset(bool same_root);

  // Ready (opened and brought up to date now or earlier), Building (a cold build runs, was just
  // started, ended without a store, or its store or one found on disk is being brought up to date),
  // Unavailable (no root; a worktree without a ready store) or Error (reported once; the next
  // request starts a new build). May start the cold build and wait for it up to `build_wait_ms`
  // (none or 0: no wait); the request that waits also waits for the refresh of what changed
  // meanwhile, or of what changed since a store found on disk was written.
  CallgraphStoreHandle request(const StoreSite& site, std::optional<std::uint64_t> build_wait_ms);

  // Follows a cold build whose outcome arrives on `outcome`: the store is Building until the tick
  // collects it. The request starts its builds this way; tests stand in for a build with it.
  void follow_build(Receiver<BuildOutcome> outcome);

  // Saved source files: queued to the worker for the open store (a store replaced on disk by
  // another process's build is forgotten first), held while a build runs, dropped otherwise (the
  // store is brought up to date when it is opened).
  void files_changed(const StoreSite& site, const std::set<std::filesystem::path>& changed);

  // An ignore-rule change: a rebuild of the open store's corpus is queued to the worker (true), or
  // held until a running build's store is installed (false).
  bool ignore_rules_changed(const StoreSite& site);

  // Idle tick, never blocking: takes a build's outcome (its store handed to the worker to refresh
  // the held changes, or installed at once when there are none; or its error kept for the next
  // request; a build that ended without a word drops the held changes) and installs a store the
  // worker has finished. A failure of the held changes' refresh goes to `on_refresh_failure` when
  // set, else to the log. True when the slot changed.
  bool collect(const StoreSite& site, const PostBuildRefreshFailure& on_refresh_failure = {});

  // Blocks until the worker has run every job queued so far (benchmarks and tests time or check
  // the work; the bridge never waits).
  void wait_until_idle();

  // --- Views, for the warm-up's area state and for tests ---
  bool building() const { return build_rx_.has_value() || finishing_build_; }
  const StoreHandle& store() const { return store_; }
  const std::optional<CallgraphStoreError>& failed_build() const { return failed_build_; }
  bool rebuild_requested() const { return rebuild_requested_; }
  bool corpus_rebuild_held() const { return corpus_rebuild_held_; }
  // The changes held for a running build, sorted.
  std::vector<std::filesystem::path> held_changes() const { return {held_.begin(), held_.end()}; }
  // The paths of failed refreshes, listed again with the next one; settled after wait_until_idle.
  std::set<std::filesystem::path> retry_paths() const;

 private:
  StoreWorker& worker();
  void queue(const StoreSite& site, StoreHandle store, decltype(StoreJob::work) work);
  void drop_replaced_store();
  CallgraphStoreHandle open_worktree_store(const std::filesystem::path& root, const std::filesystem::path& dir);
  CallgraphStoreHandle open_or_start_build(const StoreSite& site, const std::filesystem::path& root,
                                           std::optional<std::uint64_t> build_wait_ms);
  CallgraphStoreHandle wait_for_build(const StoreSite& site, std::uint64_t wait_ms);
  CallgraphStoreHandle wait_for_finish(const StoreSite& site);
  CallgraphStoreHandle take_outcome(const StoreSite& site, BuildOutcome outcome, PostBuildLog how);
  void install(StoreHandle store, const StoreSite& site);
  bool collect_build(const StoreSite& site, const PostBuildRefreshFailure& on_refresh_failure);
  bool collect_finished_build(const StoreSite& site, const PostBuildRefreshFailure& on_refresh_failure);

  StoreHandle store_;
  // Present while a cold build runs; one message, then emptied.
  std::optional<Receiver<BuildOutcome>> build_rx_;
  // A build's store, or one found on disk, is with the worker, which brings it up to date before it
  // is installed.
  bool finishing_build_ = false;
  // The error of a build that ended while nobody was waiting; the next request answers it once.
  std::optional<CallgraphStoreError> failed_build_;
  // Changed while a build ran; refreshed in its store before the store is used.
  std::set<std::filesystem::path> held_;
  // Set by a configure of the same root: the next request builds even though a store exists.
  bool rebuild_requested_ = false;
  // An ignore-rule change came while a cold build ran, whose walk may predate it: the corpus is
  // rebuilt before the build's store is installed.
  bool corpus_rebuild_held_ = false;
  // The current project's worker, started on its first job; retired ones until their thread ends.
  std::unique_ptr<StoreWorker> worker_;
  std::vector<std::unique_ptr<StoreWorker>> retired_;
};

}  // namespace qor::callgraph_store
