/*
 * Decides whether a stored report still matches the project by comparing stored stamps with the
 * candidate files in both directions. Each stamp goes through FreshnessMemo, which tries its own
 * answers, then the shared VerifiedFiles, and hashes the content last. Only VerifiedFiles outlives
 * a call and is guarded by a mutex.
 */
#include "inspect/cache/aggregate_freshness.h"

#include <set>

#include "parser/freshness.h"
#include "support/hash.h"
#include "support/paths.h"

namespace qor::inspect::manager {

namespace fs = std::filesystem;

namespace {

// Coarser than any file system's time stamps (FAT keeps two seconds), so a change made in the same
// tick as a hash is never taken for one made before it.
constexpr std::int64_t kSettledNs = 3'000'000'000;

// Forgets everything past this many files rather than grow with every file ever stamped.
constexpr std::size_t kMaxVerified = 1'000'000;

std::int64_t ns_of(const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

}  // namespace

bool VerifiedFiles::status_of(const fs::path& path, Status& out) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  out = Status{st.st_dev, st.st_ino, static_cast<std::uint64_t>(st.st_size), ns_of(st.st_mtim), ns_of(st.st_ctim)};
  return true;
}

bool VerifiedFiles::still_verified(const std::string& key, const Status& now) const {
  std::lock_guard lock(mutex_);
  const auto it = verified_.find(key);
  return it != verified_.end() && it->second == now;
}

// With a hash begun at 10 s and the 3 s margin, a file last changed at 6 s is remembered and one
// changed at 8 s is not.
void VerifiedFiles::remember(const std::string& key, const Status& seen, std::chrono::system_clock::time_point began) {
  const std::int64_t began_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(began.time_since_epoch()).count();
  // Changed too close to the hash: a later edit in the same tick would leave the same status.
  if (seen.ctime_ns > began_ns - kSettledNs || seen.mtime_ns > began_ns - kSettledNs) return;
  std::lock_guard lock(mutex_);
  // Dropping the whole map costs only rereads, since a missing entry means hashing again.
  if (verified_.size() >= kMaxVerified) verified_.clear();
  verified_[key] = seen;
}

bool FreshnessMemo::matches(const fs::path& path, const parser::FileStamp& stamp) {
  std::string key = path.native();
  // A path cannot contain a NUL byte, so path and stamp cannot run together. Size 12 and time 5 s
  // 7 ns continue the key as "12:5.7:" plus the hash.
  key += '\0';
  key += std::to_string(stamp.size) + ':' + std::to_string(stamp.mtime.sec) + '.' + std::to_string(stamp.mtime.nsec);
  key += ':' + hash::to_hex(stamp.content_hash);
  const auto it = answers_.find(key);
  if (it != answers_.end()) return it->second;
  VerifiedFiles::Status seen;
  // Status is taken before the content is read: an edit during the hash then differs from the
  // remembered status instead of being covered by it.
  const bool known = verified_ && VerifiedFiles::status_of(path, seen);
  if (known && verified_->still_verified(key, seen)) {
    answers_.emplace(std::move(key), true);
    return true;
  }
  const auto began = std::chrono::system_clock::now();
  using Kind = parser::FileFreshness::Kind;
  const Kind kind = parser::check_file_freshness(path, stamp, /*force_content_check=*/true).kind;
  const bool fresh = kind == Kind::Unchanged || kind == Kind::Touched;
  // Only matches are shared across calls; a stale answer lasts no longer than this memo.
  if (fresh && known) verified_->remember(key, seen, began);
  answers_.emplace(std::move(key), fresh);
  return fresh;
}

std::map<std::string, fs::path> candidate_file_map(const fs::path& root, const std::vector<fs::path>& candidates) {
  std::map<std::string, fs::path> out;
  for (const fs::path& file : candidates) {
    const auto rel = paths::relative_below(file, root);
    // `emplace` keeps the first file when two candidates yield the same key.
    out.emplace(rel ? rel->generic_string() : file.generic_string(), file);
  }
  return out;
}

bool aggregate_is_fresh(const fs::path& root, const std::vector<StoredStamp>& stored,
                        const std::map<std::string, fs::path>& candidates, FreshnessMemo& memo) {
  if (candidates.empty()) return true;
  // The views borrow from `stored`, which outlives the set.
  std::set<std::string_view> stored_paths;
  for (const StoredStamp& s : stored) {
    if (!candidates.count(s.file_path)) return false;
    const fs::path file = !s.file_path.empty() && s.file_path.front() == '/' ? fs::path(s.file_path) : root / s.file_path;
    if (!memo.matches(file, s.stamp)) return false;
    stored_paths.insert(s.file_path);
  }
  // Stored paths were all found among the candidates above; this catches the reverse, such as a
  // newly added file with no stored stamp.
  for (const auto& [text, path] : candidates)
    if (!stored_paths.count(text)) return false;
  return true;
}

}  // namespace qor::inspect::manager
