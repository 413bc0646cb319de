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

  std::optional<Value> get(const std::filesystem::path& path) const {
    auto it = entries_.find(key_of(path));
    if (it == entries_.end()) return std::nullopt;
    return it->second.value;
  }

  // Stores or replaces the path's value as the most recent, then evicts down to kCapacity.
  void insert(const std::filesystem::path& path, Value value) {
    if (next_ == std::numeric_limits<std::uint64_t>::max()) compact();
    const std::uint64_t seq = next_++;
    std::string key = key_of(path);
    order_.emplace_back(key, seq);
    entries_.insert_or_assign(std::move(key), Slot{std::move(value), seq});
    compact_if_long();
    while (entries_.size() > kCapacity && !order_.empty()) {
      auto [old_path, old_seq] = std::move(order_.front());
      order_.pop_front();
      auto it = entries_.find(old_path);
      if (it != entries_.end() && it->second.seq == old_seq) entries_.erase(it);
      compact_if_long();
    }
  }

  // Marks the path's entry, when there still is one, as the most recent.
  void touch(const std::filesystem::path& path) {
    const std::string key = key_of(path);
    auto it = entries_.find(key);
    if (it == entries_.end()) return;
    if (next_ == std::numeric_limits<std::uint64_t>::max()) {
      compact();
      it = entries_.find(key);
    }
    it->second.seq = next_++;
    order_.emplace_back(key, it->second.seq);
    compact_if_long();
  }

  void remove(const std::filesystem::path& path) {
    entries_.erase(key_of(path));
    compact_if_long();
  }

  std::size_t size() const { return entries_.size(); }
  std::size_t queue_size() const { return order_.size(); }
  bool contains(const std::filesystem::path& path) const { return entries_.contains(key_of(path)); }

 private:
  struct Slot {
    Value value;
    std::uint64_t seq;
  };
  static std::string key_of(const std::filesystem::path& path) {
    std::string key;
    key.reserve(path.native().size());
    for (char c : path.native()) {
      if (c != '/' || key.empty() || key.back() != '/') key.push_back(c);
    }
    return key;
  }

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
