#include "callgraph_store/keeper.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include "callgraph_store/cold_build.h"
#include "callgraph_store/install.h"
#include "parser/languages.h"
#include "storage/project_key.h"
#include "support/log.h"

namespace qor::callgraph_store {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "qor::callgraph_store";
// Beyond this a wait is forever in practice, and the deadline stays inside the clock's range.
constexpr std::uint64_t kMaxWaitMs = 1'000'000'000'000ULL;

// Walks the project, takes the build lock and builds (always with `force`) or opens the store, and
// sends the outcome. Owns copies of what it was given.
void cold_build_thread(fs::path root, fs::path dir, bool force, Sender<BuildOutcome> tx, log_ctx::Tag session) {
  log_ctx::SessionScope scope(session);
  const std::vector<std::string> walked = walk_source_files(root);
  const std::vector<fs::path> files(walked.begin(), walked.end());
  BuildOutcome outcome = build_or_open(dir, root, files, force);
  if (!outcome) log::warn(kTarget, "callgraph store cold build failed: {}", outcome.error().message());
  tx.send(std::move(outcome));
}

}  // namespace


StoreKeeper::StoreKeeper() = default;
StoreKeeper::~StoreKeeper() = default;

StoreWorker& StoreKeeper::worker() {
  if (!worker_) worker_ = std::make_unique<StoreWorker>();
  return *worker_;
}

void StoreKeeper::queue(const StoreSite& site, StoreHandle store, decltype(StoreJob::work) work) {
  worker().queue(StoreJob{std::move(store), site.log_tag, std::move(work)});
}

void StoreKeeper::reset(bool same_root) {
  store_.reset();
  build_rx_.reset();
  finishing_build_ = false;
  failed_build_.reset();
  held_.clear();
  corpus_rebuild_held_ = false;
  rebuild_requested_ = same_root;
  std::erase_if(retired_, [](const auto& w) { return w->finished(); });
  if (worker_) {
    worker_->retire();
    retired_.push_back(std::move(worker_));
  }
}

// ---- The request ----

void StoreKeeper::drop_replaced_store() {
  if (building() || !store_) return;
  const std::optional<std::string> current = read_current_pointer(store_->path().parent_path(), store_->key());
  if (!current || store_->identity() == current) return;
  store_.reset();
}

CallgraphStoreHandle StoreKeeper::request(const StoreSite& site, std::optional<std::uint64_t> build_wait_ms) {
  drop_replaced_store();
  if (store_) return CallgraphStoreHandle::ready(store_);
  if (failed_build_) {
    // Reported once; the next request starts a new build.
    CallgraphStoreHandle failed = CallgraphStoreHandle::failed(std::move(*failed_build_));
    failed_build_.reset();
    return failed;
  }
  if (building()) return CallgraphStoreHandle::building();
  if (!site.root) return CallgraphStoreHandle::unavailable();
  if (site.read_only) return open_worktree_store(*site.root, site.dir);
  return open_or_start_build(site, *site.root, build_wait_ms);
}

// A linked worktree only reads the store its main checkout built, and never writes a file.
CallgraphStoreHandle StoreKeeper::open_worktree_store(const fs::path& root, const fs::path& dir) {
  const std::string key = storage::project_cache_key(root);
  auto current = resolve_current_store(dir, key);
  if (!current) return CallgraphStoreHandle::unavailable();
  auto conn = db::Connection::open_read_only(current->path);
  if (!conn) return CallgraphStoreHandle::unavailable();
  store_ = std::make_shared<CallgraphStore>(root, key, current->path, current->identity, std::move(*conn));
  return CallgraphStoreHandle::ready(store_);
}

CallgraphStoreHandle StoreKeeper::open_or_start_build(const StoreSite& site, const fs::path& root,
                                                      std::optional<std::uint64_t> build_wait_ms) {
  const bool force = std::exchange(rebuild_requested_, false);
  if (!force) {
    // The store found here is the one opened: resolving it a second time would open and test the
    // file twice.
    const std::string key = storage::project_cache_key(root);
    if (auto current = resolve_current_store(site.dir, key)) {
      auto opened = open(root, key, current->path, std::move(current->identity), true);
      if (!opened) return CallgraphStoreHandle::failed(std::move(opened.error()));
      // Files edited while no bridge watched (a checkout, a pull, the renames of an earlier
      // session) reach the store through one refresh before anyone reads it: until then it could
      // answer that a symbol is not there, or leave out callers that are.
      queue(site, std::move(*opened), FinishBuild{{}, false, PostBuildLog::Inline, /*catch_up=*/true});
      finishing_build_ = true;
      if (!build_wait_ms || *build_wait_ms == 0) return CallgraphStoreHandle::building();
      return wait_for_finish(site);
    }
  }
  auto [tx, rx] = make_channel<BuildOutcome>();
  follow_build(std::move(rx));
  std::thread(cold_build_thread, root, site.dir, force, std::move(tx), site.session).detach();
  if (!build_wait_ms || *build_wait_ms == 0) return CallgraphStoreHandle::building();
  return wait_for_build(site, *build_wait_ms);
}

CallgraphStoreHandle StoreKeeper::wait_for_build(const StoreSite& site, std::uint64_t wait_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::min(wait_ms, kMaxWaitMs));
  std::optional<BuildOutcome> outcome;
  switch (build_rx_->recv_until(deadline, outcome)) {
    case RecvStatus::Timeout:
      return CallgraphStoreHandle::building();
    case RecvStatus::Closed:
      build_rx_.reset();
      return CallgraphStoreHandle::building();
    case RecvStatus::Value:
      break;
  }
  CallgraphStoreHandle handle = take_outcome(site, std::move(*outcome), PostBuildLog::Inline);
  if (!finishing_build_) return handle;
  // The request that waited for the build waits for the refresh of what changed meanwhile too.
  return wait_for_finish(site);
}

CallgraphStoreHandle StoreKeeper::wait_for_finish(const StoreSite& site) {
  if (std::optional<PostBuildDone> done = worker().take_report()) {
    finishing_build_ = false;
    install(std::move(done->store), site);
    return CallgraphStoreHandle::ready(store_);
  }
  return CallgraphStoreHandle::building();
}

// A finished build's store is installed at once when nothing changed while it ran; otherwise it goes
// to the worker, which refreshes the held changes first. A failure is passed on.
CallgraphStoreHandle StoreKeeper::take_outcome(const StoreSite& site, BuildOutcome outcome, PostBuildLog how) {
  build_rx_.reset();
  if (!outcome) return CallgraphStoreHandle::failed(std::move(outcome.error()));
  if (held_.empty() && !corpus_rebuild_held_) {
    install(std::move(*outcome), site);
    return CallgraphStoreHandle::ready(store_);
  }
  std::vector<fs::path> held(held_.begin(), held_.end());
  held_.clear();
  queue(site, std::move(*outcome), FinishBuild{std::move(held), std::exchange(corpus_rebuild_held_, false), how});
  finishing_build_ = true;
  return CallgraphStoreHandle::building();
}

// Changes that came while the worker finished the build are its first jobs on the installed store.
void StoreKeeper::install(StoreHandle store, const StoreSite& site) {
  store_ = std::move(store);
  if (!held_.empty()) {
    std::vector<fs::path> held(held_.begin(), held_.end());
    held_.clear();
    queue(site, store_, RefreshFiles{std::move(held)});
  }
  if (std::exchange(corpus_rebuild_held_, false)) queue(site, store_, RebuildCorpus{});
}

void StoreKeeper::follow_build(Receiver<BuildOutcome> outcome) { build_rx_.emplace(std::move(outcome)); }

// ---- Following the files ----

void StoreKeeper::files_changed(const StoreSite& site, const std::set<fs::path>& changed) {
  if (site.read_only) return;
  std::vector<fs::path> paths;
  for (const auto& p : changed)
    if (parser::is_source_path(p.native())) paths.push_back(p);
  if (paths.empty()) return;
  drop_replaced_store();
  if (!store_) {
    // Without a build the store is opened (and brought up to date) on first use.
    if (building()) held_.insert(paths.begin(), paths.end());
    return;
  }
  queue(site, store_, RefreshFiles{std::move(paths)});
}

bool StoreKeeper::ignore_rules_changed(const StoreSite& site) {
  if (site.read_only) return false;
  if (!store_) {
    if (building()) corpus_rebuild_held_ = true;
    return false;
  }
  queue(site, store_, RebuildCorpus{});
  return true;
}

// ---- The tick's collect ----

bool StoreKeeper::collect(const StoreSite& site, const PostBuildRefreshFailure& on_refresh_failure) {
  const bool built = collect_build(site, on_refresh_failure);
  const bool finished = collect_finished_build(site, on_refresh_failure);
  return built || finished;
}

bool StoreKeeper::collect_build(const StoreSite& site, const PostBuildRefreshFailure& on_refresh_failure) {
  if (!build_rx_) return false;
  std::optional<BuildOutcome> outcome;
  switch (build_rx_->try_recv(outcome)) {
    case RecvStatus::Timeout:
      return false;
    case RecvStatus::Closed:
      build_rx_.reset();
      held_.clear();
      corpus_rebuild_held_ = false;  // the next build walks under the new rules
      return true;
    case RecvStatus::Value:
      break;
  }
  const PostBuildLog how = on_refresh_failure ? PostBuildLog::Report : PostBuildLog::Tick;
  CallgraphStoreHandle taken = take_outcome(site, std::move(*outcome), how);
  if (taken.error) failed_build_ = std::move(taken.error);
  return true;
}

bool StoreKeeper::collect_finished_build(const StoreSite& site, const PostBuildRefreshFailure& on_refresh_failure) {
  if (!finishing_build_ || !worker_) return false;
  std::optional<PostBuildDone> done = worker_->try_take_report();
  if (!done) return false;
  finishing_build_ = false;
  // The reason comes back only for a caller that reports it itself; the warm-up passes its
  // reporter to every collect.
  if (done->refresh_failure && on_refresh_failure) on_refresh_failure(*done->refresh_failure);
  install(std::move(done->store), site);
  return true;
}

void StoreKeeper::wait_until_idle() {
  if (worker_) worker_->wait_until_idle();
}

std::set<fs::path> StoreKeeper::retry_paths() const { return worker_ ? worker_->retry_paths() : std::set<fs::path>{}; }

}  // namespace qor::callgraph_store
