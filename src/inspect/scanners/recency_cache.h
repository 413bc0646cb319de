// The bounded per-file cache behind the metrics and to-do scanners: at most kCapacity files, the
// least recently stored or used leaving first. Each store or use gives the entry the next sequence
// number and appends (path, sequence) to a queue; eviction takes records off the queue's front and
// drops an entry only while its sequence still equals the record's, so a record of an entry used
// again since is skipped. The queue therefore holds stale records too; it is rebuilt from the live
// entries (renumbered 0, 1, 2, ...) once it holds more than max(kQueueFloor, entries) records, or
// before the counter would overflow, which bounds it.
//
// Keys are paths as the scanners are given them, compared component by component (as text with
// runs of '/' taken as one, which is the same and costs no component list per look-up).
//
// Not thread-safe: the owner holds its own mutex around every call, and never while it reads or
// hashes a file.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qor::inspect::scanners {

template <class Value>
class RecencyCache {
 public:
  static constexpr std::size_t kCapacity = 4096;
  static constexpr std::size_t kQueueFloor = 8192;

  // A path as the cache compares it. A caller that looks up or stores many files builds their keys
  // before it takes its lock, so the lock is held for the table work alone.
  struct Key {
    std::string text;
  };
  static Key key_for(const std::filesystem::path& path) {
    Key key;
    key.text.reserve(path.native().size());
    for (char c : path.native()) {
      if (c != '/' || key.text.empty() || key.text.back() != '/') key.text.push_back(c);
    }
    return key;
  }

  std::optional<Value> get(const std::filesystem::path& path) const { return get(key_for(path)); }
  std::optional<Value> get(const Key& key) const {
    auto it = entries_.find(key.text);
    if (it == entries_.end()) return std::nullopt;
    return it->second.value;
  }

  // Stores or replaces the path's value as the most recent, then evicts down to kCapacity. The
  // values evicted (and the one replaced) go to `dropped` when given, so the caller can free them
  // after letting go of its lock.
  void insert(const std::filesystem::path& path, Value value) { insert(key_for(path), std::move(value)); }
  void insert(Key key, Value value, std::vector<Value>* dropped = nullptr) {
    if (next_ == std::numeric_limits<std::uint64_t>::max()) compact();
    const std::uint64_t seq = next_++;
    order_.emplace_back(key.text, seq);
    Slot slot{std::move(value), seq};
    // try_emplace leaves its arguments alone when the key is there already.
    if (auto [it, added] = entries_.try_emplace(std::move(key.text), std::move(slot)); !added) {
      if (dropped) dropped->push_back(std::move(it->second.value));
      it->second = std::move(slot);
    }
    compact_if_long();
    while (entries_.size() > kCapacity && !order_.empty()) {
      auto [old_path, old_seq] = std::move(order_.front());
      order_.pop_front();
      auto old = entries_.find(old_path);
      if (old != entries_.end() && old->second.seq == old_seq) {
        if (dropped) dropped->push_back(std::move(old->second.value));
        entries_.erase(old);
      }
      compact_if_long();
    }
  }

  // Marks the path's entry, when there still is one, as the most recent.
  void touch(const std::filesystem::path& path) { touch(key_for(path)); }
  void touch(const Key& key) {
    auto it = entries_.find(key.text);
    if (it == entries_.end()) return;
    if (next_ == std::numeric_limits<std::uint64_t>::max()) {
      compact();
      it = entries_.find(key.text);
    }
    it->second.seq = next_++;
    order_.emplace_back(key.text, it->second.seq);
    compact_if_long();
  }

  void remove(const std::filesystem::path& path) { remove(key_for(path)); }
  void remove(const Key& key, std::vector<Value>* dropped = nullptr) {
    auto it = entries_.find(key.text);
    if (it != entries_.end()) {
      if (dropped) dropped->push_back(std::move(it->second.value));
      entries_.erase(it);
    }
    compact_if_long();
  }

  std::size_t size() const { return entries_.size(); }
  std::size_t queue_size() const { return order_.size(); }
  bool contains(const std::filesystem::path& path) const { return entries_.contains(key_for(path).text); }

 private:
  struct Slot {
    Value value;
    std::uint64_t seq;
  };
  void compact_if_long() {
    if (order_.size() > std::max(kQueueFloor, entries_.size())) compact();
  }

  // The queue rebuilt from the live entries, oldest first, numbered from 0.
  void compact() {
    std::vector<std::pair<std::uint64_t, const std::string*>> live;
    live.reserve(entries_.size());
    for (const auto& [path, slot] : entries_) live.emplace_back(slot.seq, &path);
    std::sort(live.begin(), live.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    order_.clear();
    std::uint64_t seq = 0;
    for (const auto& [old_seq, path] : live) {
      entries_.find(*path)->second.seq = seq;
      order_.emplace_back(*path, seq);
      ++seq;
    }
    next_ = seq;
  }

  std::unordered_map<std::string, Slot> entries_;
  std::deque<std::pair<std::string, std::uint64_t>> order_;
  std::uint64_t next_ = 0;
};

}  // namespace qor::inspect::scanners
