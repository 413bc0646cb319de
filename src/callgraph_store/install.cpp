/*
 * Builds a project's store in a private file and makes it current by renaming it and then
 * switching a pointer. `build_or_open` holds the build lock throughout and either opens the store
 * the pointer names or goes through `fresh_build_and_install`, which builds, seals, installs and
 * sweeps in that order. Each step before the sweep returns its error at once, so a failed build
 * never reaches the pointer. The sweep ignores errors, because the new generation is already in
 * place.
 */
#include "callgraph_store/install.h"

#include <unistd.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "storage/project_key.h"
#include "support/fs_atomic.h"
#include "support/text.h"
#include "support/wall_clock.h"

namespace qor::callgraph_store {
namespace {

namespace fs = std::filesystem;

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// The error code overload does not throw, and a file that is already gone is no error.
void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

void remove_with_side_files(const fs::path& path) {
  remove_quietly(path);
  remove_sqlite_side_files(path);
}

}  // namespace

tl::expected<void, CallgraphStoreError> seal_and_install(StoreHandle store, const fs::path& dir, std::string_view key,
                                                         std::string_view generation) {
  // Copied, because the store is gone by the time of the rename.
  const fs::path build_file = store->path();
  {
    // The block ends the guard before the store it locks is closed.
    auto guard = store->lock();
    auto sealed = guard.conn().exec_batch("PRAGMA wal_checkpoint(TRUNCATE); PRAGMA journal_mode=DELETE;");
    if (!sealed) return tl::unexpected(sealed.error());
  }
  store.reset();  // the connection must be closed before the file moves
  // The build wrote without flushing: one flush of the whole file here puts the generation on disk
  // before the pointer can name it.
  if (auto synced = fs_atomic::sync_file(build_file); !synced) return tl::unexpected(synced.error());
  const fs::path target = dir / std::string(generation);
  // SQLite would take a journal left under the target name for part of the new database, so the
  // name is cleared before the file moves there.
  remove_with_side_files(target);
  std::error_code ec;
  fs::rename(build_file, target, ec);
  if (ec) return tl::unexpected(ec);
  remove_sqlite_side_files(target);
  // Comes last: switched any earlier, the pointer would name a file not yet in place.
  return install_pointer(dir, key, generation);
}

void remove_leftovers(const fs::path& dir, std::string_view key, std::string_view current_generation,
                      fs::file_time_type now) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  const std::string k(key);
  // The `.g` right after the key keeps out projects whose key merely begins with this one.
  const std::string generation_prefix = k + ".g";
  std::vector<std::pair<fs::file_time_type, fs::path>> previous;
  for (const auto& entry : it) {
    // The converted name serves for matching only; deletion goes by the entry's own path.
    const std::string name = text::to_utf8_lossy(entry.path().filename().string());
    std::error_code time_ec;
    fs::file_time_type mtime = entry.last_write_time(time_ec);
    if (time_ec) mtime = now;  // unknown age: never old
    const bool old = now - mtime >= kLeftoverAge;
    // Tested first, so a temporary is judged by its age and not counted among the generations.
    if (name.find(".tmp.") != std::string::npos) {
      const bool ours = starts_with(name, generation_prefix) || starts_with(name, k + ".current.") ||
                        starts_with(name, k + ".sqlite.tmp.");
      if (ours && old) remove_quietly(entry.path());
    } else if (name == k + ".sqlite") {
      remove_with_side_files(entry.path());
    } else if (starts_with(name, generation_prefix) && name.ends_with(".sqlite") && name != current_generation) {
      previous.emplace_back(mtime, entry.path());
    }
  }
  // Newest first, so the loop below, starting at 1, spares the newest. Of generations 10, 90 and
  // 300 seconds old the last two go; of 10, 20 and 300 only the last.
  std::stable_sort(previous.begin(), previous.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (std::size_t i = 1; i < previous.size(); ++i) {
    if (now - previous[i].first >= kLeftoverAge) remove_with_side_files(previous[i].second);
  }
}

tl::expected<FreshBuild, CallgraphStoreError> fresh_build_and_install(const fs::path& dir, const fs::path& root,
                                                                      std::string_view key,
                                                                      const std::vector<fs::path>& files) {
  const auto pid = static_cast<std::uint64_t>(::getpid());
  // Time and process id together keep the names of separate builds apart.
  const std::string generation = generation_name(key, wall_clock::unix_nanos(), pid);
  const fs::path build_file = dir / build_file_name(generation, pid, wall_clock::unix_nanos());
  remove_with_side_files(build_file);
  auto store = open(root, key, build_file, std::nullopt, false);
  if (!store) return tl::unexpected(store.error());
  {
    // A build file is rebuilt rather than repaired: until the pointer names it no reader opens it,
    // and a build that fails or dies is swept. The journal in memory still lets the build's
    // transaction roll back.
    auto guard = (*store)->lock();
    if (auto set = guard.conn().exec_batch("PRAGMA journal_mode=MEMORY; PRAGMA synchronous=OFF;"); !set) {
      return tl::unexpected(set.error());
    }
  }
  auto stats = cold_build(**store, files);
  if (!stats) return tl::unexpected(stats.error());  // the build file stays for a later sweep
  if (auto installed = seal_and_install(std::move(*store), dir, key, generation); !installed) {
    return tl::unexpected(installed.error());
  }
  // Runs after the switch; before it, the generation still in use would count as a previous one.
  remove_leftovers(dir, key, generation);
  return FreshBuild{std::move(*stats), generation};
}

tl::expected<StoreHandle, CallgraphStoreError> build_or_open(const fs::path& dir, const fs::path& root,
                                                             const std::vector<fs::path>& files, bool force,
                                                             std::chrono::milliseconds lock_timeout) {
  std::error_code ec;
  // The directory must exist before the lock is taken in it.
  if (!fs_atomic::create_private_dirs(dir, ec)) return tl::unexpected(ec);
  const std::string key = storage::project_cache_key(root);
  auto lock = acquire_build_lock(dir, key, lock_timeout);
  if (!lock) return tl::unexpected(lock.error());
  if (!force) {
    if (auto current = resolve_current_store(dir, key)) {
      return open(root, key, current->path, std::move(current->identity), true);
    }
  }
  auto fresh = fresh_build_and_install(dir, root, key, files);
  if (!fresh) return tl::unexpected(fresh.error());
  // The building handle was closed for the rename, so the installed file is opened anew. The lock
  // is a local and still held here, which keeps another locked build from sweeping in between.
  return open(root, key, dir / fresh->generation, fresh->generation, true);
}

}  // namespace qor::callgraph_store
