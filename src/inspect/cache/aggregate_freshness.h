// Whether a Tier-2 report stored for the project's current contributions still describes the
// project's files: every stored file is still a candidate and still holds the bytes it was
// scanned with, and no candidate is missing from the stored set.
//
// A stored file's content is hashed again rather than trusted by its modification time, which can
// hide an edit made within its granularity. One answer per (path, stored stamp) serves every
// category of a call, so a file the three categories share is read once; across calls, a file whose
// status has not moved since its bytes were seen to match is not read again (VerifiedFiles).
//
// Reads files only; a memo belongs to one call on one thread.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "inspect/cache/cache.h"

namespace qor::inspect::manager {

// The files whose bytes were hashed and found to match a stored stamp, kept for the bridge's life so
// that every inspect call does not read the whole project again. A file counts as still verified
// only while its status (device, inode, size, modification and change times) is the one seen before
// that hash, and its change time lies clearly before the hash began: an edit in the same clock tick
// as the hash, or one that put an old modification time back, moves the change time or falls in
// that window, and the file is read again. Any thread.
class VerifiedFiles {
 public:
  struct Status {
    dev_t device = 0;
    ino_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
    std::int64_t ctime_ns = 0;
    friend bool operator==(const Status&, const Status&) = default;
  };
  // The status of `path` (links followed); false when it cannot be read.
  static bool status_of(const std::filesystem::path& path, Status& out);

  // True when `key` was verified with exactly `now`, far enough after its last change.
  bool still_verified(const std::string& key, const Status& now) const;
  // Notes that the bytes behind `key` matched, read after `seen` was taken at wall time `began`.
  void remember(const std::string& key, const Status& seen, std::chrono::system_clock::time_point began);

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Status> verified_;
};

class FreshnessMemo {
 public:
  FreshnessMemo() = default;
  // Shares what earlier calls verified; `verified` must outlive the memo.
  explicit FreshnessMemo(VerifiedFiles& verified) : verified_(&verified) {}

  // True when the file at `path` still matches `stamp` (unchanged, or touched with equal bytes).
  bool matches(const std::filesystem::path& path, const parser::FileStamp& stamp);

 private:
  VerifiedFiles* verified_ = nullptr;
  std::map<std::string, bool> answers_;  // keyed by path and stamp
};

// The candidates keyed by their text relative to `root` (the whole path for one outside it).
std::map<std::string, std::filesystem::path> candidate_file_map(const std::filesystem::path& root,
                                                                const std::vector<std::filesystem::path>& candidates);

// Fresh when every stored file is a candidate whose content still matches its stamp (checked only
// when there is a candidate at all) and every candidate is stored. No candidates: fresh. Stops at
// the first stale file.
bool aggregate_is_fresh(const std::filesystem::path& root, const std::vector<StoredStamp>& stored,
                        const std::map<std::string, std::filesystem::path>& candidates, FreshnessMemo& memo);

}  // namespace qor::inspect::manager
