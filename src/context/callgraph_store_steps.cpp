#include "context/callgraph_store_steps.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "callgraph_store/cold_build.h"
#include "callgraph_store/install.h"
#include "callgraph_store/refresh.h"
#include "callgraph_store/row_writer.h"
#include "callgraph_store/stale.h"
#include "context/context.h"
#include "ignore/project_walk.h"
#include "parser/file_stamp.h"
#include "parser/languages.h"
#include "semantic_index/state.h"
#include "storage/layout.h"
#include "storage/project_key.h"
#include "support/log.h"

namespace qor::context {
namespace fs = std::filesystem;
using callgraph_store::BuildOutcome;
using callgraph_store::CallgraphStoreHandle;

namespace {

constexpr std::string_view kTarget = "qor::callgraph_store";
// Beyond this a wait is forever in practice, and the deadline stays inside the clock's range.
constexpr std::uint64_t kMaxWaitMs = 1'000'000'000'000ULL;

struct PostBuildLog {
  bool inline_wait;  // the request that started the build waited for it; otherwise the idle tick
  const PostBuildRefreshFailure* report = nullptr;  // replaces the idle tick's log lines when set
};

// The project's source files as the walk yields them.
std::vector<std::string> walk_source_files(const fs::path& root) {
  return ignore::collect_walk_files(ignore::project_walker(root), [](std::string_view path) {
    return parser::detect_lang_from_path(path).has_value();
  });
}

struct ListedRefresh {
  std::vector<fs::path> paths;  // what the refresh was given, and what a failure marks stale
  tl::expected<callgraph_store::RefreshReport, callgraph_store::CallgraphStoreError> outcome;
};

// A refresh of `paths` that also lists the paths of earlier failed refreshes: they were marked
// stale, and only a refresh that reads them again makes them fresh. A failure keeps every listed
// path for the next one.
ListedRefresh refresh_listing_failed(AppContext& ctx, callgraph_store::CallgraphStore& store,
                                     std::vector<fs::path> paths) {
  auto& retry = ctx.callgraph_store_slot.retry_refresh;
  if (!retry.empty()) {
    const std::set<fs::path> listed(paths.begin(), paths.end());
    for (const auto& p : retry)
      if (!listed.contains(p)) paths.push_back(p);
  }
  auto outcome = callgraph_store::refresh_files(store, paths);
  if (outcome) {
    retry.clear();
  } else {
    retry.insert(paths.begin(), paths.end());
  }
  return {std::move(paths), std::move(outcome)};
}

// The watcher's and the opened store's refresh failure: logged, and the files marked stale.
void mark_stale_after_failed_refresh(callgraph_store::CallgraphStore& store, const ListedRefresh& refreshed) {
  log::warn(kTarget, "callgraph store refresh failed: {}", refreshed.outcome.error().message());
  if (auto marked = callgraph_store::mark_files_stale(store, refreshed.paths)) {
    log::warn(kTarget, "marked {} callgraph store file(s) stale after refresh failure", marked->size());
  } else {
    log::warn(kTarget, "failed to mark callgraph store files stale after refresh failure: {}",
              marked.error().message());
  }
}

// Files changed while the build ran are brought up to date before anyone reads the new store.
void refresh_after_build(AppContext& ctx, callgraph_store::CallgraphStore& store, PostBuildLog how) {
  if (ctx.callgraph_store_slot.pending_refresh.empty()) return;
  const auto refreshed = refresh_listing_failed(ctx, store, ctx.take_pending_callgraph_refresh());
  if (refreshed.outcome) return;
  const std::string why = refreshed.outcome.error().message();
  if (how.report && *how.report) {
    (*how.report)(why);
    (void)callgraph_store::mark_files_stale(store, refreshed.paths);
    return;
  }
  if (how.inline_wait) {
    log::warn(kTarget, "callgraph store inline post-build refresh failed: {}", why);
    (void)callgraph_store::mark_files_stale(store, refreshed.paths);
    return;
  }
  log::warn(kTarget, "callgraph store post-build pending refresh failed: {}", why);
  if (auto marked = callgraph_store::mark_files_stale(store, refreshed.paths); !marked) {
    log::warn(kTarget, "failed to mark callgraph store files stale after post-build refresh failure: {}",
              marked.error().message());
  }
}

// The whole corpus extracted again from a fresh walk, on the calling (main) thread: the files the
// new rules admit come in, those they ignore go. A failure marks the corpus stale.
bool rebuild_callgraph_corpus(AppContext& ctx, callgraph_store::CallgraphStore& store) {
  const std::vector<std::string> walked = walk_source_files(store.root_path());
  const std::vector<fs::path> files(walked.begin(), walked.end());
  auto built = callgraph_store::cold_build(store, files);
  if (built) {
    log::info(kTarget, "callgraph store corpus refresh after ignore-rule change: {} files, {} edges", built->files,
              built->edges);
    // Every file was read again; what earlier failures left has been retried.
    ctx.callgraph_store_slot.retry_refresh.clear();
    return true;
  }
  log::warn(kTarget, "callgraph store corpus refresh after ignore-rule change failed: {}", built.error().message());
  ctx.callgraph_store_slot.retry_refresh.insert(files.begin(), files.end());
  if (auto marked = callgraph_store::mark_files_stale(store, files); !marked) {
    log::warn(kTarget, "failed to mark callgraph store corpus stale after refresh failure: {}",
              marked.error().message());
  }
  return false;
}

// The root configure resolved, else the configured one as the system resolves it.
std::optional<fs::path> store_root(const AppContext& ctx) {
  if (ctx.project.root) return ctx.project.root;
  if (!ctx.config.project_root) return std::nullopt;
  std::error_code ec;
  fs::path canonical = fs::canonical(*ctx.config.project_root, ec);
  return ec ? *ctx.config.project_root : canonical;
}

// A linked worktree only reads the store its main checkout built, and never writes a file.
CallgraphStoreHandle open_worktree_store(AppContext& ctx, const fs::path& root, const fs::path& dir) {
  const std::string key = storage::project_cache_key(root);
  auto current = callgraph_store::resolve_current_store(dir, key);
  if (!current) return CallgraphStoreHandle::unavailable();
  auto conn = db::Connection::open_read_only(current->path);
  if (!conn) return CallgraphStoreHandle::unavailable();
  auto store = std::make_shared<callgraph_store::CallgraphStore>(root, key, current->path, current->identity,
                                                                 std::move(*conn));
  ctx.callgraph_store_slot.store = store;
  return CallgraphStoreHandle::ready(std::move(store));
}

// Installs a finished build's store, its pending paths refreshed first, or passes its failure on.
CallgraphStoreHandle install_outcome(AppContext& ctx, BuildOutcome outcome, PostBuildLog how) {
  auto& slot = ctx.callgraph_store_slot;
  slot.build_rx.reset();
  if (!outcome) return CallgraphStoreHandle::failed(std::move(outcome.error()));
  refresh_after_build(ctx, **outcome, how);
  slot.store = *outcome;
  if (std::exchange(slot.corpus_refresh_after_build, false)) rebuild_callgraph_corpus(ctx, **outcome);
  return CallgraphStoreHandle::ready(std::move(*outcome));
}

}  // namespace

void callgraph_cold_build_thread(fs::path root, fs::path dir, bool force, Sender<BuildOutcome> tx,
                                 log_ctx::Tag session) {
  log_ctx::SessionScope scope(session);
  const std::vector<std::string> walked = walk_source_files(root);
  const std::vector<fs::path> files(walked.begin(), walked.end());
  BuildOutcome outcome = callgraph_store::build_or_open(dir, root, files, force);
  if (!outcome) log::warn(kTarget, "callgraph store cold build failed: {}", outcome.error().message());
  tx.send(std::move(outcome));
}

void reset_callgraph_store(AppContext& ctx, bool same_root) {
  ctx.callgraph_store_slot.reset();
  ctx.callgraph_store_slot.force_rebuild = same_root;
}

bool collect_callgraph_build_result(AppContext& ctx, const PostBuildRefreshFailure& on_refresh_failure) {
  auto& slot = ctx.callgraph_store_slot;
  if (!slot.build_rx) return false;
  std::optional<BuildOutcome> outcome;
  switch (slot.build_rx->try_recv(outcome)) {
    case RecvStatus::Timeout:
      return false;
    case RecvStatus::Closed:
      slot.build_rx.reset();
      slot.pending_refresh.clear();
      slot.corpus_refresh_after_build = false;  // the next build walks under the new rules
      return true;
    case RecvStatus::Value:
      break;
  }
  CallgraphStoreHandle installed =
      install_outcome(ctx, std::move(*outcome), PostBuildLog{false, &on_refresh_failure});
  if (installed.error) slot.failed_build = std::move(installed.error);
  return true;
}

CallgraphStoreHandle AppContext::callgraph_store() {
  drop_replaced_callgraph_store();
  auto& slot = callgraph_store_slot;
  if (slot.store) return CallgraphStoreHandle::ready(slot.store);
  if (slot.failed_build) {
    // Reported once; the next request starts a new build.
    CallgraphStoreHandle failed = CallgraphStoreHandle::failed(std::move(*slot.failed_build));
    slot.failed_build.reset();
    return failed;
  }
  if (slot.build_rx) return CallgraphStoreHandle::building();
  const std::optional<fs::path> root = store_root(*this);
  if (!root) return CallgraphStoreHandle::unavailable();
  const fs::path dir = storage::callgraph_store_dir(storage_root(), project.harness);
  if (project.worktree_bridge) return open_worktree_store(*this, *root, dir);

  const bool force = std::exchange(slot.force_rebuild, false);
  if (!force) {
    auto needs = callgraph_store::needs_cold_build(dir, *root);
    if (!needs) return CallgraphStoreHandle::failed(std::move(needs.error()));
    if (!*needs) {
      auto opened = callgraph_store::open_for_project(dir, *root);
      if (!opened) return CallgraphStoreHandle::failed(std::move(opened.error()));
      slot.store = *opened;
      slot.refresh_on_open = true;
      return CallgraphStoreHandle::ready(std::move(*opened));
    }
  }

  auto [tx, rx] = make_channel<BuildOutcome>();
  slot.build_rx.emplace(std::move(rx));
  std::thread(callgraph_cold_build_thread, *root, dir, force, std::move(tx), log_ctx::current_session()).detach();

  const std::optional<std::uint64_t> wait_ms =
      semantic_index::parse_backoff_ms(std::getenv("QOR_CALLGRAPH_BUILD_WAIT_MS"));
  if (!wait_ms || *wait_ms == 0) return CallgraphStoreHandle::building();
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(std::min(*wait_ms, kMaxWaitMs));
  std::optional<BuildOutcome> outcome;
  switch (slot.build_rx->recv_until(deadline, outcome)) {
    case RecvStatus::Timeout:
      return CallgraphStoreHandle::building();
    case RecvStatus::Closed:
      slot.build_rx.reset();
      return CallgraphStoreHandle::building();
    case RecvStatus::Value:
      break;
  }
  return install_outcome(*this, std::move(*outcome), PostBuildLog{true});
}

void AppContext::drop_replaced_callgraph_store() {
  auto& slot = callgraph_store_slot;
  if (slot.build_rx || !slot.store) return;
  const std::optional<std::string> current =
      callgraph_store::read_current_pointer(slot.store->path().parent_path(), slot.store->key());
  if (!current || slot.store->identity() == current) return;
  slot.store.reset();
}

std::vector<fs::path> AppContext::take_pending_callgraph_refresh() {
  std::set<fs::path> taken = std::exchange(callgraph_store_slot.pending_refresh, {});
  return {taken.begin(), taken.end()};
}

void refresh_opened_callgraph_store(AppContext& ctx) {
  auto& slot = ctx.callgraph_store_slot;
  if (!std::exchange(slot.refresh_on_open, false) || !slot.store || ctx.project.worktree_bridge) return;
  callgraph_store::CallgraphStore& store = *slot.store;
  const std::vector<std::string> walked = walk_source_files(store.root_path());
  auto stored = callgraph_store::stored_file_stamps(store);
  if (!stored) {
    // The refresh itself reads the store too: it will fail, say why and mark the files stale.
    stored = std::vector<callgraph_store::StoredStamp>{};
  }
  // The refresh would pass over a file of unchanged size and time after one look-up and a stat;
  // this is the same test with the look-up from one table scan, so an unchanged project costs
  // the walk and a stat per file.
  std::unordered_map<std::string_view, const callgraph_store::StoredStamp*> by_key;
  by_key.reserve(stored->size());
  for (const auto& s : *stored) by_key.emplace(s.key, &s);
  const std::string prefix = store.root_path().native() + "/";
  std::vector<fs::path> paths;
  for (const std::string& file : walked) {
    if (file.starts_with(prefix)) {
      if (auto it = by_key.find(std::string_view(file).substr(prefix.size())); it != by_key.end()) {
        const callgraph_store::StoredStamp& s = *it->second;
        by_key.erase(it);
        auto meta = parser::stat_file(file);
        if (meta && callgraph_store::mtime_ns(meta->mtime) == s.mtime_ns &&
            meta->size == static_cast<std::uint64_t>(s.size)) {
          continue;
        }
      }
    }
    paths.emplace_back(file);
  }
  // Stored files the walk no longer yields: deleted ones lose their rows.
  for (const auto& [key, s] : by_key) paths.push_back(store.root_path() / s->key);
  if (paths.empty()) return;
  const auto refreshed = refresh_listing_failed(ctx, store, std::move(paths));
  if (!refreshed.outcome) mark_stale_after_failed_refresh(store, refreshed);
}

bool is_callgraph_source_path(const fs::path& path) {
  return parser::detect_lang_from_path(path.native()).has_value();
}

void invalidate_changed_call_data(AppContext& ctx, const std::set<fs::path>& changed) {
  if (!ctx.callgraph) return;
  for (const auto& p : changed)
    if (is_callgraph_source_path(p)) ctx.callgraph->invalidate_file(p);
}

void refresh_callgraph_store_files(AppContext& ctx, const std::set<fs::path>& changed) {
  if (ctx.project.worktree_bridge) return;
  std::vector<fs::path> paths;
  for (const auto& p : changed)
    if (is_callgraph_source_path(p)) paths.push_back(p);
  if (paths.empty()) return;
  ctx.drop_replaced_callgraph_store();
  auto& slot = ctx.callgraph_store_slot;
  if (!slot.store) {
    // Without a build the store is opened (and brought up to date) on first use.
    if (slot.building()) slot.pending_refresh.insert(paths.begin(), paths.end());
    return;
  }
  const auto refreshed = refresh_listing_failed(ctx, *slot.store, std::move(paths));
  if (!refreshed.outcome) mark_stale_after_failed_refresh(*slot.store, refreshed);
}

void invalidate_ignore_rule_call_data(AppContext& ctx, const fs::path& root) {
  if (!ctx.callgraph) return;
  ctx.callgraph->invalidate_file(root / ".gitignore");
  ctx.callgraph->invalidate_file(root / ".qorignore");
}

bool refresh_callgraph_corpus(AppContext& ctx) {
  if (ctx.project.worktree_bridge) return false;
  auto& slot = ctx.callgraph_store_slot;
  if (!slot.store) {
    if (slot.building()) slot.corpus_refresh_after_build = true;
    return false;
  }
  return rebuild_callgraph_corpus(ctx, *slot.store);
}

}  // namespace qor::context
