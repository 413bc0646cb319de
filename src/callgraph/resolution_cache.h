// Caches that module resolution keeps beside the file system.
//
// `PathKeyedCache`: process-wide maps, manifests parsed once and workspaces walked once, until
// `clear()`. Failed lookups are stored too, so a manifest created later stays unseen until the
// caches are cleared. The reader-writer lock is held only to copy a value out or to store one; the
// caller computes a missing value with no lock held, so two threads that miss the same key may
// both compute it and the later store wins (with the same content). When the lock cannot be taken
// (the system refuses it), the cache is bypassed: the lookup misses and the store is dropped.
//
// `ProbeCache`: what the file system answered during one run of many resolutions (one reverse
// index, one pass over a project), installed on the threads doing them with a `ProbeScope`. It
// lives no longer than that run, so an edit is seen by the next run without any invalidation;
// within the run, the same question gets the same answer it got the first time.
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "support/data_parallel.h"

namespace qor::callgraph {

template <class Value>
class PathKeyedCache {
 public:
  // A copy of the value stored under `key`, or none when there is none (or the lock failed).
  std::optional<Value> lookup(const std::filesystem::path& key) const {
    try {
      std::shared_lock lock(mutex_);
      auto it = entries_.find(key.native());
      if (it == entries_.end()) return std::nullopt;
      return it->second;
    } catch (const std::system_error&) {
      return std::nullopt;
    }
  }

  // Stores `value` under `key`, replacing what another thread stored meanwhile.
  void store(const std::filesystem::path& key, const Value& value) {
    try {
      std::unique_lock lock(mutex_);
      entries_.insert_or_assign(key.native(), value);
    } catch (const std::system_error&) {
    }
  }

  void clear() {
    try {
      std::unique_lock lock(mutex_);
      entries_.clear();
    } catch (const std::system_error&) {
    }
  }

 private:
  mutable std::shared_mutex mutex_;
  // Keyed by the path's bytes: the keys are compared on every resolution, and no order is needed.
  std::unordered_map<std::string, Value> entries_;
};

// A text with its TextHash, for a run of look-ups of one text in several tables: hashing the text
// once costs less than hashing it for each table, as an export lookup does at every file it passes.
struct HashedText {
  explicit HashedText(std::string_view t) : text(t), hash(std::hash<std::string_view>{}(t)) {}
  std::string_view text;
  std::size_t hash;

  friend bool operator==(const HashedText& a, std::string_view b) { return a.text == b; }
};

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  std::size_t operator()(const HashedText& s) const { return s.hash; }
};

// A text-keyed memo for many threads at once, split in shards so that they rarely wait for each
// other. A missing value is computed with no lock held: two threads may both compute one key, and
// the first stored value is the one every later lookup gets.
template <class Value>
class ConcurrentMemo {
 public:
  template <class Compute>
  Value get(std::string_view key, Compute&& compute) {
    return get_ref(key, std::forward<Compute>(compute));
  }

  // The stored value itself, valid until the memo is cleared. `key` is read before `compute` runs
  // and never after, so a caller may build it in a buffer that `compute` reuses.
  template <class Compute>
  const Value& get_ref(std::string_view key, Compute&& compute) {
    Shard& shard = shards_[TextHash{}(key) % kShards];
    {
      std::lock_guard lock(shard.mutex);
      if (auto it = shard.entries.find(key); it != shard.entries.end()) return it->second;
    }
    std::string owned(key);
    Value value = compute();
    std::lock_guard lock(shard.mutex);
    return shard.entries.try_emplace(std::move(owned), std::move(value)).first->second;
  }

  static constexpr std::size_t kShards = 32;
  // Empties one shard; with clear_on_pool, not while another thread uses the memo.
  void clear_shard(std::size_t shard) { shards_[shard].entries = {}; }
  // Empties the memo, its shards freed side by side on the data-parallel pool: a run's memo holds
  // thousands of entries, most of them allocated by pool workers, and one thread freeing them all
  // would hold up the caller.
  void clear_on_pool() {
    data_parallel::for_each_index(kShards, [this](std::size_t shard) { clear_shard(shard); });
  }

 private:
  struct Shard {
    std::mutex mutex;
    std::unordered_map<std::string, Value, TextHash, std::equal_to<>> entries;
  };
  std::array<Shard, kShards> shards_;
};

// The same, for values dear enough that each is computed once: a thread asking for a key another
// is computing waits for it instead of computing it too.
template <class Value>
class ConcurrentOnceMemo {
 public:
  template <class Compute>
  Value get(std::string_view key, Compute&& compute) {
    return get_ref(key, std::forward<Compute>(compute));
  }

  // The stored value itself, valid until the memo is cleared.
  template <class Compute>
  const Value& get_ref(std::string_view key, Compute&& compute) {
    Shard& shard = shards_[TextHash{}(key) % kShards];
    Slot* slot = nullptr;
    {
      std::lock_guard lock(shard.mutex);
      auto it = shard.slots.find(key);
      if (it == shard.slots.end()) it = shard.slots.try_emplace(std::string(key)).first;
      slot = &it->second;  // nodes stay where they are while the table grows
    }
    std::call_once(slot->once, [&] { slot->value = compute(); });
    return slot->value;
  }

  static constexpr std::size_t kShards = 32;
  // Empties one shard; not while another thread uses the memo.
  void clear_shard(std::size_t shard) { decltype(Shard::slots)().swap(shards_[shard].slots); }

 private:
  struct Slot {
    std::once_flag once;
    Value value;
  };
  struct Shard {
    std::mutex mutex;
    std::unordered_map<std::string, Slot, TextHash, std::equal_to<>> slots;
  };
  std::array<Shard, kShards> shards_;
};

// The entries of one directory as one listing gave them: name -> d_type. `listed` is false when
// the directory could not be listed.
struct DirectoryEntries {
  bool listed = false;
  std::unordered_map<std::string, unsigned char, TextHash, std::equal_to<>> types;
};

// The file-system answers of one run of resolutions. Keys are the paths' bytes as asked: two
// spellings of one file are two entries, each with the answer the file system gives for it.
struct ProbeCache {
  ConcurrentMemo<unsigned> modes;                 // path -> st_mode after links, 0 when stat fails
  // Directory path -> its listing. Once per key: at the start of a run every thread asks about the
  // same few large directories, and each would read them itself. A listing waits only on listings
  // of shorter or canonical paths, and a canonical path's only on its own prefixes, so the waits
  // never form a cycle.
  ConcurrentOnceMemo<std::shared_ptr<const DirectoryEntries>> directories;
  ConcurrentMemo<std::optional<std::string>> canonical;  // path -> canonical form, none when it has none
  ConcurrentMemo<std::shared_ptr<const nlohmann::json>> json;  // strictly parsed JSON file, null when none
  ConcurrentMemo<std::shared_ptr<const std::vector<std::string>>> pnpm_packages;  // directory -> its list
  ConcurrentMemo<std::optional<std::string>> js_modules;    // from_dir "\0" specifier -> file
  ConcurrentMemo<std::optional<std::string>> rust_modules;  // caller file "\0" module path -> file

  // Empties every memo as ConcurrentMemo::clear_on_pool does, in one run of the pool.
  void clear_on_pool() {
    data_parallel::for_each_index(ConcurrentMemo<unsigned>::kShards, [this](std::size_t shard) {
      modes.clear_shard(shard);
      directories.clear_shard(shard);
      canonical.clear_shard(shard);
      json.clear_shard(shard);
      pnpm_packages.clear_shard(shard);
      js_modules.clear_shard(shard);
      rust_modules.clear_shard(shard);
    });
  }
};

// Installs a probe cache on the calling thread until the scope ends (the previous one, if any,
// comes back then). Every thread of a run installs the run's cache itself.
class ProbeScope {
 public:
  explicit ProbeScope(ProbeCache& cache) : previous_(current_) { current_ = &cache; }
  ~ProbeScope() { current_ = previous_; }
  ProbeScope(const ProbeScope&) = delete;
  ProbeScope& operator=(const ProbeScope&) = delete;

  // The cache of the calling thread's innermost scope; null outside every scope.
  static ProbeCache* current() { return current_; }

 private:
  static inline thread_local ProbeCache* current_ = nullptr;
  ProbeCache* previous_;
};

// The key "first\0second" of a pair, in a buffer of the calling thread's that its next call
// overwrites: most look-ups of a run hit, and ConcurrentMemo::get_ref reads its key before the
// computation runs, so a computation that looks up another pair may reuse the buffer.
inline std::string_view pair_key(std::string_view first, std::string_view second) {
  thread_local std::string key;
  key.assign(first);
  key += '\0';
  key += second;
  return key;
}

// `compute()` (a path or none) for the pair (first, second): once per run, through `memo` of the
// calling thread's probe cache, when it is inside a probe scope; at every call otherwise.
template <class Compute>
std::optional<std::filesystem::path> memoized_path(ConcurrentMemo<std::optional<std::string>> ProbeCache::*memo,
                                                   std::string_view first, std::string_view second,
                                                   Compute&& compute) {
  ProbeCache* cache = ProbeScope::current();
  if (!cache) return compute();
  const std::optional<std::string>& found = (cache->*memo).get_ref(pair_key(first, second), [&]() -> std::optional<std::string> {
    auto file = compute();
    if (!file) return std::nullopt;
    return std::move(*file).native();
  });
  if (!found) return std::nullopt;
  return std::filesystem::path(*found);
}

}  // namespace qor::callgraph
