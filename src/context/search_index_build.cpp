/*
 * Gets a project's search index ready and then fills the symbol cache from its file list.
 * start_search_index takes the cached index at once when its git head still matches; otherwise a
 * detached thread builds one and sends it through a channel whose receiver waits in the slot. The
 * threads work from a SearchIndexStart, values gathered beforehand, and not from the context
 * itself. The symbol cache is shared with them, and its generation number tells a prewarm that a
 * reconfigure has overtaken it. A change of ignore rules uses the same build path without the
 * prewarm.
 */
#include "context/search_index_build.h"

#include <thread>

#include "context/context.h"
#include "parser/file_parser.h"
#include "parser/freshness.h"
#include "search_index/cache_lock.h"
#include "search_index/reconcile.h"
#include "storage/layout.h"
#include "storage/project_key.h"
#include "support/git.h"
#include "support/log.h"
#include "symbol_cache_disk/symbol_cache_disk.h"

namespace qor::context {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "qor::commands::configure";

// Lock, build (or reconcile), write, unlock, deliver, pre-warm.
template <class Obtain>
void run_build(Sender<search_index::SearchIndex> tx, SearchIndexStart start, log_ctx::Tag session, bool prewarm,
               Obtain obtain) {
  log_ctx::SessionScope scope(session);
  std::optional<fs_lock::FsLock> lock;
  // A read-only start never writes the cache, so it takes no lock.
  if (!start.read_only) {
    if (auto taken = search_index::lock_cache(start.cache_dir)) {
      lock.emplace(std::move(*taken));
    } else {
      log::warn(kTarget, "failed to acquire search cache lock: {}", taken.error());
    }
  }
  search_index::SearchIndex index = obtain();
  if (!start.read_only) index.write_cache(start.cache_dir, index.git_head);
  // Released as soon as the write is done, so that nobody waits for the lock during delivery and
  // prewarm.
  lock.reset();
  // The list has to be taken now, because the send below moves the index away.
  PrewarmList work = prewarm ? prewarm_file_list(index.files) : PrewarmList{};
  std::optional<PrewarmTicket> ticket;
  // Taken before the send and then moved into the prewarm, so the ticket already exists when the
  // receiver gets the index.
  if (prewarm) ticket.emplace(start.prewarm.in_flight);
  tx.send(std::move(index));
  if (prewarm) spawn_symbol_prewarm(start.root, std::move(work), session, start.read_only, start.prewarm, std::move(*ticket));
}

}  // namespace

// Gathers what the build threads need from the context. ctx.symbol_cache must not be null here,
// and without a project root the root is an empty path.
SearchIndexStart search_index_start(const context::AppContext& ctx) {
  SearchIndexStart start;
  start.root = ctx.project_root().value_or(fs::path());
  start.cache_dir = storage::cache_dir_for_project(start.root, ctx.config.storage_dir);
  start.max_file_size = ctx.config.search_index_max_file_size;
  // A worktree bridge reads the shared caches but writes neither the search cache nor the symbol
  // cache.
  start.read_only = ctx.project.worktree_bridge;
  start.prewarm.project_key = storage::project_cache_key(start.root);
  start.prewarm.storage_dir = ctx.config.storage_dir;
  start.prewarm.symbol_cache = ctx.symbol_cache;
  // Fixed at this moment: if the cache moves to another generation later, a prewarm begun from
  // this start skips its work.
  start.prewarm.generation = ctx.symbol_cache->generation();
  start.prewarm.in_flight = ctx.symbol_prewarms;
  return start;
}

// Returns true when a cached index could be read, whether it was current or only serves until the
// build arrives.
bool start_search_index(search_index::SearchIndexState& slot, const SearchIndexStart& start) {
  slot.reset();
  std::optional<std::string> head = git::output(start.root, {"rev-parse", "HEAD"});
  std::optional<search_index::SearchIndex> cached = search_index::SearchIndex::read_cache(start.cache_dir, start.root);
  // Both heads are optional, so a cache saved without a head matches a project that has none.
  if (cached && cached->git_head == head) {
    cached->git_head = head;
    // An equal head does not prove equal files, since uncommitted edits leave it unchanged; the
    // files are therefore refreshed before the index is marked ready.
    cached->refresh_stale_files();
    cached->ready = true;
    slot.index = std::move(cached);
    spawn_symbol_prewarm(start.root, prewarm_file_list(slot.index->files), log_ctx::current_session(),
                         start.read_only, start.prewarm, PrewarmTicket(start.prewarm.in_flight));
    return true;
  }
  const bool read = cached.has_value();
  // Searches may use the stale copy meanwhile; the executor only trusts a ready index.
  if (cached) slot.index = *cached;
  auto [tx, rx] = make_channel<search_index::SearchIndex>();
  slot.build_rx.emplace(std::move(rx));
  // The thread is detached and may outlive this call, so everything it uses is moved or copied
  // into it.
  std::thread([tx = std::move(tx), start, session = log_ctx::current_session(), cached = std::move(cached),
               head]() mutable {
    run_build(std::move(tx), start, session, true, [&] {
      return search_index::reconcile_or_build(std::move(cached), start.root, head, start.max_file_size);
    });
  }).detach();
  return read;
}

void start_ignore_rule_rebuild(search_index::SearchIndexState& slot, const SearchIndexStart& start) {
  // The old index stays in the slot but is no longer ready. The new receiver below replaces that
  // of any build still running, whose result is then not picked up.
  if (slot.index) slot.index->ready = false;
  auto [tx, rx] = make_channel<search_index::SearchIndex>();
  slot.build_rx.emplace(std::move(rx));
  std::thread([tx = std::move(tx), start, session = log_ctx::current_session()]() mutable {
    run_build(std::move(tx), start, session, false,
              [&] { return search_index::SearchIndex::cold_build(start.root, start.max_file_size); });
  }).detach();
}

PrewarmList prewarm_file_list(const std::vector<search_index::IndexedFile>& files) {
  PrewarmList out;
  out.reserve(files.size());
  for (const auto& f : files) {
    // Entries that are not live are left out. The mtime goes along so that the prewarm can compare
    // it with the cached stamp.
    if (f.live()) out.emplace_back(f.path, f.mtime);
  }
  return out;
}

namespace {

void symbol_cache_prewarm(const fs::path& root, const PrewarmList& work, const log_ctx::Tag& session, bool read_only,
                          const PrewarmInputs& in) {
  log_ctx::SessionScope scope(session);
  auto& cache = *in.symbol_cache;
  // The generation check and the load from disk happen under one write lock, so entries are not
  // loaded into a cache that has moved on in between.
  const bool current = cache.with_write([&](parser::SymbolCache::State& state) {
    if (state.generation != in.generation) {
      log::info(kTarget, "skipping stale symbol cache prewarm after reconfigure");
      return false;
    }
    state.root = root;
    if (in.storage_dir) {
      const std::size_t loaded = symbol_cache_disk::load(state, *in.storage_dir, in.project_key, root);
      log::info(kTarget, "loaded symbol cache from disk: {} files", loaded);
    }
    return true;
  });
  if (!current) return;

  parser::FileParser parser(in.symbol_cache, in.generation);
  std::uint64_t fresh = 0, cached = 0;
  for (const auto& item : work) {
    const auto& path = item.first;
    const auto& mtime = item.second;
    // An entry counts as a hit only when its mtime equals the one in the index. The lock covers
    // just this lookup and is released before a file is parsed.
    const bool hit = cache.with_read([&](const parser::SymbolCache::State& state) {
      auto it = state.entries.find(path.native());
      return it != state.entries.end() && it->second.stamp.mtime == mtime;
    });
    if (hit) {
      ++cached;
    } else if (parser::SymbolCache::symbols_for_file(parser, path)) {
      ++fresh;
    }
  }
  const std::uint64_t total = cache.size();
  if (in.storage_dir && !read_only) {
    const bool persisted = cache.with_read([&](const parser::SymbolCache::State& state) {
      // Checked again because a reconfigure may have come while files were being parsed; the old
      // project's symbols must not be saved then.
      if (state.generation != in.generation) {
        log::info(kTarget, "skipping stale symbol cache persistence after reconfigure");
        return false;
      }
      if (auto r = symbol_cache_disk::persist(state, *in.storage_dir, in.project_key); !r) {
        log::warn(kTarget, "failed to persist symbol cache: {}", r.error());
      } else {
        log::info(kTarget, "persisted symbol cache: {} files", state.entries.size());
      }
      // A failed write still returns true: only a stale generation suppresses the closing summary.
      return true;
    });
    if (!persisted) return;
  }
  log::info(kTarget, "pre-warmed symbol cache: {} new, {} cached, {} files total", fresh, cached, total);
}

}  // namespace

// The thread owns the ticket until the prewarm ends. Without a symbol cache no thread starts, and
// the ticket is dropped on return.
void spawn_symbol_prewarm(const fs::path& root, PrewarmList work, log_ctx::Tag session, bool read_only,
                          PrewarmInputs inputs, PrewarmTicket ticket) {
  if (!inputs.symbol_cache) return;
  std::thread([root, work = std::move(work), session = std::move(session), read_only, inputs = std::move(inputs),
               ticket = std::move(ticket)] { symbol_cache_prewarm(root, work, session, read_only, inputs); })
      .detach();
}

}  // namespace qor::context
