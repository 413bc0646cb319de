// A small process-wide memo of probe results (tool lookups, version probes) that go stale after a
// minute. Hits and misses alike are stored. The probe itself never runs under the lock: two
// threads that miss on one key at once both probe, and the later store wins, which is harmless
// because a probe's answer depends only on the file system and the environment.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

namespace qor::format {

template <class Key, class Value>
class TimedCache {
 public:
  using Clock = std::chrono::steady_clock;

  // The stored value while its age in whole seconds is at most 59.
  std::optional<Value> get_fresh(const Key& key) const {
    std::lock_guard lk(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    auto age = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - it->second.second);
    if (age.count() >= 60) return std::nullopt;
    return it->second.first;
  }

  void store(const Key& key, Value value) {
    std::lock_guard lk(mu_);
    entries_.insert_or_assign(key, std::make_pair(std::move(value), Clock::now()));
  }

  template <class Probe>
  Value get_or_probe(const Key& key, Probe&& probe) {
    if (auto hit = get_fresh(key)) return *hit;
    Value value = probe();
    store(key, value);
    return value;
  }

 private:
  mutable std::mutex mu_;
  std::map<Key, std::pair<Value, Clock::time_point>> entries_;
};

}  // namespace qor::format
