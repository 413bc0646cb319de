// The call-graph store's worker: one thread per project that keeps the open store in step with the
// files on disk, running in the order they were queued the refreshes of saved files, the corpus
// rebuild after an ignore-rule change and the catch-up of a store opened from disk or of a cold
// build's store with what changed while no bridge watched it. It remembers the paths of failed refreshes (the
// retry set) and lists them again with the next refresh until one succeeds.
//
// Each job names the store it works on and the session tag its log lines carry; every refresh and
// rebuild changes the store's rows in one transaction under the store's mutex, so a reader sees the
// store before or after a job, never in between. A job never waits for the thread that queued it.
//
// Threading: the StoreWorker object belongs to one thread (the keeper's, the main thread); the
// worker thread owns the queue's receiving end, the report channel's sending end and the shared
// bookkeeping (retry set, count of unfinished jobs), which it reaches under that bookkeeping's
// mutex. Retiring the worker (a configure of another project) drops the jobs still queued; the job
// in progress finishes on its own store, and what it reports is never read.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "callgraph_store/store.h"
#include "support/channel.h"
#include "support/log_ctx.h"

namespace qor::callgraph_store {

// Who hears of a failed refresh of the files changed during a cold build.
enum class PostBuildLog {
  Tick,    // the idle tick installs the store: "post-build pending refresh failed" is logged
  Inline,  // the request that started the build waits for it: "inline post-build refresh failed"
  Report,  // the caller reports it itself (the warm-up mode): the reason comes back in the report
};

// Saved files: refreshed together with the retry set.
struct RefreshFiles {
  std::vector<std::filesystem::path> paths;
};
// An ignore-rule change: the whole corpus extracted again from a fresh walk.
struct RebuildCorpus {};
// A cold build's store, or one opened from disk, before anyone reads it: for a store opened from
// disk (`catch_up`) the walked files whose size or time differ from what it holds, new files and
// vanished ones are refreshed, so edits made while no bridge ran reach it; then the files changed
// while the build ran; then the corpus is rebuilt when the ignore rules changed meanwhile. Reports
// PostBuildDone.
struct FinishBuild {
  std::vector<std::filesystem::path> held;
  bool rebuild_corpus = false;
  PostBuildLog log = PostBuildLog::Tick;
  bool catch_up = false;
};

struct StoreJob {
  StoreHandle store;
  log_ctx::Tag session;  // the tag the job's log lines carry
  std::variant<RefreshFiles, RebuildCorpus, FinishBuild> work;
};

// A FinishBuild job is done: the store may be installed.
struct PostBuildDone {
  StoreHandle store;
  std::optional<std::string> refresh_failure;  // the reason, with PostBuildLog::Report only
};

class StoreWorker {
 public:
  // Starts the thread.
  StoreWorker();
  // Drops the jobs still queued, lets the job in progress finish and joins the thread.
  ~StoreWorker();
  StoreWorker(const StoreWorker&) = delete;
  StoreWorker& operator=(const StoreWorker&) = delete;

  void queue(StoreJob job);
  // Non-blocking: the next PostBuildDone, if one is there.
  std::optional<PostBuildDone> try_take_report();
  // Blocks until the next PostBuildDone (none when the worker is gone).
  std::optional<PostBuildDone> take_report();
  // Blocks until every job queued so far has finished. Never call it while holding the store's lock.
  void wait_until_idle();
  // The paths of failed refreshes, listed again with the next refresh.
  std::set<std::filesystem::path> retry_paths() const;

  // Stops taking jobs: those still queued are dropped, the one in progress finishes, its report is
  // dropped. The thread is joined by the destructor.
  void retire();
  // Whether the thread has returned (a retired worker's destructor then does not wait).
  bool finished() const;

  // The shared bookkeeping; defined in the source file.
  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
  std::optional<Sender<StoreJob>> jobs_;
  Receiver<PostBuildDone> reports_;
  std::jthread thread_;
};

}  // namespace qor::callgraph_store
