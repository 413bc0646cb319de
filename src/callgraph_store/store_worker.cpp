#include "callgraph_store/store_worker.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>

#include "callgraph_store/cold_build.h"
#include "callgraph_store/refresh.h"
#include "callgraph_store/row_writer.h"
#include "callgraph_store/stale.h"
#include "parser/file_stamp.h"
#include "support/log.h"

namespace qor::callgraph_store {
namespace fs = std::filesystem;

struct StoreWorker::Shared {
  mutable std::mutex mu;
  std::condition_variable idle;
  std::size_t unfinished = 0;  // queued and not yet finished (or dropped)
  // Paths of a refresh that failed: marked stale in the store, and listed again with the next
  // refresh until one succeeds. Written by the worker thread only.
  std::set<fs::path> retry;
  std::atomic<bool> finished{false};

  void finish_one() {
    std::lock_guard lk(mu);
    if (--unfinished == 0) idle.notify_all();
  }
};

namespace {

constexpr std::string_view kTarget = "qor::callgraph_store";
// The ignore-rule refresh reports under the bridge's own name, like the watcher step that starts it.
constexpr std::string_view kIgnoreRefreshTarget = "qor";

struct ListedRefresh {
  std::vector<fs::path> paths;  // what the refresh was given, and what a failure marks stale
  tl::expected<RefreshReport, CallgraphStoreError> outcome;
};

// The watcher's and the opened store's refresh failure: logged, and the files marked stale.
void mark_stale_after_failed_refresh(CallgraphStore& store, const ListedRefresh& refreshed) {
  log::warn(kTarget, "callgraph store refresh failed: {}", refreshed.outcome.error().message());
  if (auto marked = mark_files_stale(store, refreshed.paths)) {
    log::warn(kTarget, "marked {} callgraph store file(s) stale after refresh failure", marked->size());
  } else {
    log::warn(kTarget, "failed to mark callgraph store files stale after refresh failure: {}",
              marked.error().message());
  }
}

// The files of a store opened from disk that a refresh must read: the walked files whose size or
// time differ from what the store holds or that it does not hold, and the stored files the walk no
// longer yields. The refresh would pass over an unchanged file after one look-up and a stat; this
// is the same test with the look-ups from one table scan, so an unchanged project costs the walk
// and a stat per file. The walk and its stats, most of the cost on a large project, run on the
// build pool while this thread reads the stored stamps.
std::vector<fs::path> changed_since_stored(CallgraphStore& store) {
  std::vector<WalkedFile> walked;
  std::thread walking([&] { walked = walk_source_files_with_status(store.root_path()); });
  auto stored = stored_file_stamps(store);
  walking.join();
  if (!stored) {
    // The refresh itself reads the store too: it will fail, say why and mark the files stale.
    stored = std::vector<StoredStamp>{};
  }
  std::unordered_map<std::string_view, const StoredStamp*> by_key;
  by_key.reserve(stored->size());
  for (const auto& s : *stored) by_key.emplace(s.key, &s);
  const std::string prefix = store.root_path().native() + "/";
  std::vector<fs::path> paths;
  for (const WalkedFile& file : walked) {
    const StoredStamp* s = nullptr;
    if (file.path.starts_with(prefix)) {
      if (auto it = by_key.find(std::string_view(file.path).substr(prefix.size())); it != by_key.end()) {
        s = it->second;
        by_key.erase(it);
      }
    }
    const bool unchanged = s && file.meta && mtime_ns(file.meta->mtime) == s->mtime_ns &&
                           file.meta->size == static_cast<std::uint64_t>(s->size);
    if (!unchanged) paths.emplace_back(file.path);
  }
  // Stored files the walk no longer yields: deleted ones lose their rows.
  for (const auto& [key, s] : by_key) paths.push_back(store.root_path() / s->key);
  return paths;
}

// Runs the jobs, one at a time, on the worker thread.
class JobRunner {
 public:
  JobRunner(StoreWorker::Shared& shared, Sender<PostBuildDone> reports)
      : shared_(shared), reports_(std::move(reports)) {}

  void run(StoreJob& job) {
    CallgraphStore& store = *job.store;
    if (auto* files = std::get_if<RefreshFiles>(&job.work)) {
      refresh(store, std::move(files->paths));
    } else if (std::holds_alternative<RebuildCorpus>(job.work)) {
      rebuild_corpus(store);
    } else {
      finish_build(job.store, std::get<FinishBuild>(job.work));
    }
  }

 private:
  // A refresh of `paths` that also lists the paths of earlier failed refreshes: they were marked
  // stale, and only a refresh that reads them again makes them fresh. A failure keeps every listed
  // path for the next one.
  ListedRefresh refresh_listing_failed(CallgraphStore& store, std::vector<fs::path> paths) {
    std::set<fs::path> retry;
    {
      std::lock_guard lk(shared_.mu);
      retry = shared_.retry;
    }
    if (!retry.empty()) {
      const std::set<fs::path> listed(paths.begin(), paths.end());
      for (const auto& p : retry)
        if (!listed.contains(p)) paths.push_back(p);
    }
    auto outcome = refresh_files(store, paths);
    std::lock_guard lk(shared_.mu);
    if (outcome) {
      shared_.retry.clear();
    } else {
      shared_.retry.insert(paths.begin(), paths.end());
    }
    return {std::move(paths), std::move(outcome)};
  }

  void refresh(CallgraphStore& store, std::vector<fs::path> paths) {
    const auto refreshed = refresh_listing_failed(store, std::move(paths));
    if (!refreshed.outcome) mark_stale_after_failed_refresh(store, refreshed);
  }

  // The whole corpus extracted again from a fresh walk: the files the new rules admit come in,
  // those they ignore go. A failure marks the corpus stale.
  void rebuild_corpus(CallgraphStore& store) {
    const std::vector<std::string> walked = walk_source_files(store.root_path());
    const std::vector<fs::path> files(walked.begin(), walked.end());
    auto built = cold_build(store, files);
    if (built) {
      log::info(kIgnoreRefreshTarget, "callgraph store corpus refresh after ignore-rule change: {} files, {} edges", built->files,
                built->edges);
      // Every file was read again; what earlier failures left has been retried.
      std::lock_guard lk(shared_.mu);
      shared_.retry.clear();
      return;
    }
    log::warn(kIgnoreRefreshTarget, "callgraph store corpus refresh after ignore-rule change failed: {}", built.error().message());
    {
      std::lock_guard lk(shared_.mu);
      shared_.retry.insert(files.begin(), files.end());
    }
    if (auto marked = mark_files_stale(store, files); !marked) {
      log::warn(kIgnoreRefreshTarget, "failed to mark callgraph store corpus stale after refresh failure: {}",
                marked.error().message());
    }
  }

  // Files changed while the build ran are brought up to date before anyone reads the new store.
  // Returns the reason of a failure the caller reports itself.
  std::optional<std::string> refresh_held(CallgraphStore& store, std::vector<fs::path> held, PostBuildLog how) {
    const auto refreshed = refresh_listing_failed(store, std::move(held));
    if (refreshed.outcome) return std::nullopt;
    std::string why = refreshed.outcome.error().message();
    switch (how) {
      case PostBuildLog::Report:
        (void)mark_files_stale(store, refreshed.paths);
        return why;
      case PostBuildLog::Inline:
        log::warn(kTarget, "callgraph store inline post-build refresh failed: {}", why);
        (void)mark_files_stale(store, refreshed.paths);
        return std::nullopt;
      case PostBuildLog::Tick:
        break;
    }
    log::warn(kTarget, "callgraph store post-build pending refresh failed: {}", why);
    if (auto marked = mark_files_stale(store, refreshed.paths); !marked) {
      log::warn(kTarget, "failed to mark callgraph store files stale after post-build refresh failure: {}",
                marked.error().message());
    }
    return std::nullopt;
  }

  void finish_build(const StoreHandle& store, FinishBuild& work) {
    PostBuildDone done{store, std::nullopt};
    if (work.catch_up) {
      if (std::vector<fs::path> paths = changed_since_stored(*store); !paths.empty()) refresh(*store, std::move(paths));
    }
    if (!work.held.empty()) done.refresh_failure = refresh_held(*store, std::move(work.held), work.log);
    // The build walked before the rules changed.
    if (work.rebuild_corpus) rebuild_corpus(*store);
    reports_.send(std::move(done));
  }

  StoreWorker::Shared& shared_;
  Sender<PostBuildDone> reports_;
};

void work(std::stop_token stop, Receiver<StoreJob> jobs, Sender<PostBuildDone> reports,
          std::shared_ptr<StoreWorker::Shared> shared) {
  JobRunner runner(*shared, std::move(reports));
  while (std::optional<StoreJob> job = jobs.recv()) {
    // A retired worker drains its queue without running it: the project has changed.
    if (!stop.stop_requested()) {
      log_ctx::SessionScope scope(job->session);
      runner.run(*job);
    }
    job.reset();
    shared->finish_one();
  }
  shared->finished = true;
}

}  // namespace

StoreWorker::StoreWorker() : shared_(std::make_shared<Shared>()) {
  auto [jobs_tx, jobs_rx] = make_channel<StoreJob>();
  auto [reports_tx, reports_rx] = make_channel<PostBuildDone>();
  jobs_.emplace(std::move(jobs_tx));
  reports_ = std::move(reports_rx);
  thread_ = std::jthread(work, std::move(jobs_rx), std::move(reports_tx), shared_);
}

StoreWorker::~StoreWorker() {
  retire();
  if (thread_.joinable()) thread_.join();
}

void StoreWorker::queue(StoreJob job) {
  if (!jobs_) return;
  {
    std::lock_guard lk(shared_->mu);
    ++shared_->unfinished;
  }
  if (!jobs_->send(std::move(job))) shared_->finish_one();
}

std::optional<PostBuildDone> StoreWorker::try_take_report() {
  std::optional<PostBuildDone> done;
  if (!reports_ || reports_.try_recv(done) != RecvStatus::Value) return std::nullopt;
  return done;
}

std::optional<PostBuildDone> StoreWorker::take_report() {
  if (!reports_) return std::nullopt;
  return reports_.recv();
}

void StoreWorker::wait_until_idle() {
  std::unique_lock lk(shared_->mu);
  shared_->idle.wait(lk, [&] { return shared_->unfinished == 0; });
}

std::set<fs::path> StoreWorker::retry_paths() const {
  std::lock_guard lk(shared_->mu);
  return shared_->retry;
}

void StoreWorker::retire() {
  thread_.request_stop();
  jobs_.reset();
  reports_ = Receiver<PostBuildDone>();
}

bool StoreWorker::finished() const { return shared_->finished; }

}  // namespace qor::callgraph_store
