// A process-wide map that module resolution keeps beside the file system: manifests parsed once,
// workspaces walked once, until `clear()`. Failed lookups are stored too, so a manifest created
// later stays unseen until the caches are cleared.
//
// Thread-safe. The reader-writer lock is held only to copy a value out or to store one; the caller
// computes a missing value with no lock held, so two threads that miss the same key may both
// compute it and the later store wins (with the same content). When the lock cannot be taken
// (the system refuses it), the cache is bypassed: the lookup misses and the store is dropped.
#pragma once

#include <filesystem>
#include <string>
#include <unordered_map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <system_error>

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

}  // namespace qor::callgraph
