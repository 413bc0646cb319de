/*
 * Fills a slot with a search index, either at once from the cache or later from a detached thread.
 * When the cached commit matches the current one, the index is refreshed and made ready on the
 * calling thread. Otherwise run_build obtains an index on its own thread, writes the cache under a
 * lock and sends the result through the channel whose receiver the slot holds. The thread works on
 * copies of its inputs, so it may outlive the call that started it.
 */
#include "search_index/build_start.h"

#include <thread>

#include "storage/project_key.h"
#include "search_index/cache_lock.h"
#include "search_index/reconcile.h"
#include "parser/freshness.h"
#include "support/git.h"
#include "support/log.h"

namespace qor::search_index {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "qor::commands::configure";
constexpr std::string_view kIgnoreRefreshTarget = "qor";

// The build `configure` starts pre-warms the symbol cache when done; the rebuild after an
// ignore-rule change does not, and reports under the bridge's own name.
enum class BuildKind { Configure, IgnoreRefresh };

void warn_lock_failure(BuildKind kind, const std::string& why) {
  if (kind == BuildKind::IgnoreRefresh) {
    log::warn(kIgnoreRefreshTarget, "failed to acquire search cache lock for ignore refresh: {}", why);
  } else {
    log::warn(kTarget, "failed to acquire search cache lock: {}", why);
  }
}

// Lock, build (or reconcile), write, unlock, deliver, pre-warm.
template <class Obtain>
void run_build(Sender<SearchIndex> tx, SearchIndexStart start, log_ctx::Tag session, BuildKind kind, Obtain obtain) {
  // The tag was taken on the thread that started the build and is set again here for the build's
  // own thread.
  log_ctx::SessionScope scope(session);
  const bool prewarm = kind == BuildKind::Configure;
  std::optional<fs_lock::FsLock> lock;
  // A read-only start takes no lock because it also skips the write below.
  if (!start.read_only) {
    if (auto taken = lock_cache(start.cache_dir)) {
      lock.emplace(std::move(*taken));
    } else {
      // A failed lock is only logged: the caller still waits for an index, so the build goes on.
      warn_lock_failure(kind, taken.error());
    }
  }
  SearchIndex index = obtain();
  if (!start.read_only) index.write_cache(start.cache_dir, index.git_head);
  // Released before the delivery and the pre-warm, so that no other holder waits for work that
  // does not touch the cache file.
  lock.reset();
  // The list has to be taken now, as the index is moved away by the send.
  symbol_cache_disk::PrewarmList work = prewarm ? prewarm_file_list(index.files) : symbol_cache_disk::PrewarmList{};
  std::optional<symbol_cache_disk::PrewarmTicket> ticket;
  // The ticket is made before the send, so whoever receives the index finds the pre-warm already
  // accounted for.
  if (prewarm) ticket.emplace(start.prewarm.in_flight);
  tx.send(std::move(index));
  if (prewarm) symbol_cache_disk::spawn_symbol_prewarm(start.root, std::move(work), session, start.read_only, start.prewarm, std::move(*ticket));
}

}  // namespace

bool start_search_index(SearchIndexState& slot, const SearchIndexStart& start) {
  slot.reset();
  std::optional<std::string> head = git::output(start.root, {"rev-parse", "HEAD"});
  std::optional<SearchIndex> cached = SearchIndex::read_cache(start.cache_dir, start.root);
  // Both sides are optional, and two empty ones are equal: a cache written without a commit is
  // also current when git gives none now.
  if (cached && cached->git_head == head) {
    cached->git_head = head;
    cached->refresh_stale_files();
    cached->ready = true;
    slot.index = std::move(cached);
    // The files are read from the slot because `cached` has just been moved from.
    symbol_cache_disk::spawn_symbol_prewarm(start.root, prewarm_file_list(slot.index->files), log_ctx::current_session(),
                         start.read_only, start.prewarm, symbol_cache_disk::PrewarmTicket(start.prewarm.in_flight));
    return true;
  }
  // Noted before `cached` is moved into the thread, since the return value depends on it.
  const bool read = cached.has_value();
  // Searches may use the stale copy meanwhile; the executor only trusts a ready index.
  if (cached) slot.index = *cached;
  auto [tx, rx] = make_channel<SearchIndex>();
  slot.build_rx.emplace(std::move(rx));
  // `start` is captured by value and `cached` moved in, while the slot keeps its own copy, so the
  // thread shares no index with the caller.
  std::thread([tx = std::move(tx), start, session = log_ctx::current_session(), cached = std::move(cached),
               head]() mutable {
    run_build(std::move(tx), start, session, BuildKind::Configure, [&] {
      return reconcile_or_build(std::move(cached), start.root, head, start.max_file_size);
    });
  }).detach();
  return read;
}

void start_ignore_rule_rebuild(SearchIndexState& slot, const SearchIndexStart& start) {
  // The old index stays in the slot, but its file list follows the old rules, so it must not count
  // as ready.
  if (slot.index) slot.index->ready = false;
  auto [tx, rx] = make_channel<SearchIndex>();
  // This replaces the receiver of an earlier build, so the slot no longer takes that build's
  // index.
  slot.build_rx.emplace(std::move(rx));
  std::thread([tx = std::move(tx), start, session = log_ctx::current_session()]() mutable {
    run_build(std::move(tx), start, session, BuildKind::IgnoreRefresh,
              [&] { return SearchIndex::cold_build(start.root, start.max_file_size); });
  }).detach();
  log::info(kIgnoreRefreshTarget, "started search index refresh after ignore-rule change");
}

// Each live file goes in with the modification time the index holds for it; entries that are no
// longer live are left out.
symbol_cache_disk::PrewarmList prewarm_file_list(const std::vector<IndexedFile>& files) {
  symbol_cache_disk::PrewarmList out;
  out.reserve(files.size());
  for (const auto& f : files) {
    if (f.live()) out.emplace_back(f.path, f.mtime);
  }
  return out;
}

}  // namespace qor::search_index
