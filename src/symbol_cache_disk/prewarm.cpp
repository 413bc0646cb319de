/*
 * Runs the pre-warm on a detached thread: load the disk cache under the write lock, parse listed
 * files that have no entry with the same mtime, then persist under the read lock. The generation
 * is compared in both locked steps, since a configure may come while files are being parsed.
 * Read-only runs and runs without a storage directory skip the write.
 */
#include "symbol_cache_disk/prewarm.h"

#include <thread>

#include "parser/file_parser.h"
#include "support/log.h"
#include "symbol_cache_disk/symbol_cache_disk.h"

namespace qor::symbol_cache_disk {
namespace fs = std::filesystem;

namespace {

// The pre-warm keeps the log target of the configure that started it.
constexpr std::string_view kTarget = "qor::commands::configure";

void symbol_cache_prewarm(const fs::path& root, const PrewarmList& work, const log_ctx::Tag& session, bool read_only,
                          const PrewarmInputs& in) {
  log_ctx::SessionScope scope(session);
  auto& cache = *in.symbol_cache;
  const bool current = cache.with_write([&](parser::SymbolCache::State& state) {
    // Checked under the same write lock as the changes below, so a superseded pre-warm cannot
    // replace the newer generation's root or entries.
    if (state.generation != in.generation) {
      log::info(kTarget, "skipping stale symbol cache prewarm after reconfigure");
      return false;
    }
    state.root = root;
    if (in.storage_dir) {
      const std::size_t loaded = load(state, *in.storage_dir, in.project_key, root);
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
    // Load has already moved touched entries to their new mtime, so those can match the list here.
    const bool hit = cache.with_read([&](const parser::SymbolCache::State& state) {
      auto it = state.entries.find(path.native());
      return it != state.entries.end() && it->second.stamp.mtime == mtime;
    });
    if (hit) {
      ++cached;
    } else if (parser::SymbolCache::symbols_for_file(parser, path)) {
      // A file for which the parser gives no result counts as neither new nor cached.
      ++fresh;
    }
  }
  const std::uint64_t total = cache.size();
  if (in.storage_dir && !read_only) {
    const bool persisted = cache.with_read([&](const parser::SymbolCache::State& state) {
      if (state.generation != in.generation) {
        log::info(kTarget, "skipping stale symbol cache persistence after reconfigure");
        return false;
      }
      // A failed write is only logged; true is still returned, so the summary line follows.
      if (auto r = persist(state, *in.storage_dir, in.project_key); !r) {
        log::warn(kTarget, "failed to persist symbol cache: {}", r.error());
      } else {
        log::info(kTarget, "persisted symbol cache: {} files", state.entries.size());
      }
      return true;
    });
    if (!persisted) return;
  }
  log::info(kTarget, "pre-warmed symbol cache: {} new, {} cached, {} files total", fresh, cached, total);
}

}  // namespace

void spawn_symbol_prewarm(const fs::path& root, PrewarmList work, log_ctx::Tag session, bool read_only,
                          PrewarmInputs inputs, PrewarmTicket ticket) {
  if (!inputs.symbol_cache) return;
  // The closure holds the ticket without reading it: the count drops when the thread destroys the
  // closure, after the pre-warm returns.
  std::thread([root, work = std::move(work), session = std::move(session), read_only, inputs = std::move(inputs),
               ticket = std::move(ticket)] { symbol_cache_prewarm(root, work, session, read_only, inputs); })
      .detach();
}

}  // namespace qor::symbol_cache_disk
