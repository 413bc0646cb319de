// Tier2Cache: one project's inspection cache, a SQLite file "<project key>.sqlite" in the harness's
// inspect directory, holding the per-file contributions, the last report and the time of the last
// full run of each project-wide category, with a small map of finished reports in front of it.
//
// A report is served only for the contribution-set hash it was computed for (stored_values.h), so
// an answer is exact even when files changed behind the cache's back. Several bridge processes may
// share the file: WAL journal, busy timeout 5000 ms, deferred transactions.
//
// Threading: shared by reference counting between the main thread and the inspection workers. The
// connection sits behind an exclusive lock that a caller keeps for its whole statement sequence or
// transaction; the report map behind a reader-writer lock. An operation that needs both takes the
// connection lock first.
//
// Rows are keyed by the project key and by paths relative to a project root. Two clones of one
// repository share a key and so a handle; each write is therefore keyed against the root of the
// run that makes it, never against the root of whoever opened the handle first.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "db/sqlite.h"
#include "inspect/cache/cache_error.h"
#include "inspect/run/category.h"
#include "inspect/run/job.h"
#include "inspect/run/manager.h"
#include "parser/file_stamp.h"

namespace qor::inspect::manager {

// A stored file's path (relative, as stored) and stamp.
struct StoredStamp {
  std::string file_path;
  parser::FileStamp stamp;
};

// One file's result of a Tier-2 scan.
struct FileContribution {
  std::filesystem::path path;  // absolute when it comes from a scan
  parser::FileStamp stamp;
  nlohmann::json contribution;
  std::set<std::string> type_ref_names;
  InspectCategory category = InspectCategory::DeadCode;
};

// What an incremental run changes among a category's stored files. Deletes run first, then the
// stamp updates, then the upserts.
struct ContributionChanges {
  std::vector<FileContribution> upserts;
  std::vector<std::string> removed;  // stored file_path values
  std::vector<StoredStamp> touched;  // same content, moved stamp
};

// The stamp digest (stamp_digest.h) of a category's stored rows, their number, and whether one of
// them has the all-zero hash of a file above the hash limit.
struct StoredStampDigest {
  std::string digest;
  std::size_t rows = 0;
  bool any_zero_hash = false;
};

// A finished report in memory; scope-bound reports carry no hash.
struct CachedAggregate {
  std::optional<std::string> contribution_set_hash;
  nlohmann::json aggregate;
};

template <class T>
using CacheResult = tl::expected<T, InspectCacheError>;

class Tier2Cache {
 public:
  Tier2Cache(std::filesystem::path project_root, std::string project_key, std::filesystem::path db_path,
             db::Connection connection);
  Tier2Cache(const Tier2Cache&) = delete;
  Tier2Cache& operator=(const Tier2Cache&) = delete;

  // The root the first opener gave; reads that name no root of their own use it.
  const std::filesystem::path& project_root() const { return project_root_; }
  const std::string& project_key() const { return project_key_; }
  const std::filesystem::path& db_path() const { return db_path_; }

  // The report that is valid now: for a scope-bound category the one in memory; otherwise the one
  // stored for the current contribution-set hash (decoded once, then answered from memory).
  CacheResult<std::optional<nlohmann::json>> cached_aggregate(const AggregateKey& key);
  // The same, with the manifests of `root` in the hash (`manifests` when the caller listed them).
  CacheResult<std::optional<nlohmann::json>> cached_aggregate(const AggregateKey& key,
                                                              const std::filesystem::path& root,
                                                              const std::vector<std::filesystem::path>* manifests = nullptr);
  // The stored report computed for exactly `hash`, if any.
  CacheResult<std::optional<nlohmann::json>> aggregate_for_hash(InspectCategory category, std::string_view hash);
  CacheResult<std::string> contribution_set_hash(InspectCategory category);
  CacheResult<std::string> contribution_set_hash(InspectCategory category, const std::filesystem::path& root);
  // Ascending by stored path; the first row that does not decode fails the whole call.
  CacheResult<std::vector<StoredStamp>> stored_stamps(InspectCategory category);
  // The same rows fed into a stamp digest exactly as stored (paths and hashes as text), without
  // decoding them: the quick check of the incremental run.
  CacheResult<StoredStampDigest> stored_stamp_digest(InspectCategory category);
  // The job's category's stored contributions, each path joined to the job's root.
  CacheResult<std::vector<FileContribution>> load_contributions(const Tier2Job& job);
  // Writes the changes in one transaction, the upserts keyed relative to `root` (the run's own),
  // and returns the contribution-set hash of the result (manifests of `root`). Drops the category's
  // unlabelled report from memory once committed.
  CacheResult<std::string> apply_contribution_changes(InspectCategory category, const ContributionChanges& changes,
                                                      const std::filesystem::path& root);
  // A scope-bound report goes to memory only; any other is stored with its hash and the time of
  // the run, then kept in memory.
  CacheResult<void> store_aggregate(const AggregateKey& key, std::string_view hash, const nlohmann::json& report);
  // Stores and returns a full-run time always greater than the one stored before, even when the
  // clock stands still or went back.
  CacheResult<std::int64_t> record_full_run(InspectCategory category);
  // A finished run of a project-wide category, in one transaction with one generated_at: the rows
  // of files not among `files` deleted (the others kept as they are), `contributions` upserted
  // keyed relative to `root`, the report stored for the hash of the rows as they then stand and
  // the run's time recorded as the last full run; once committed, the report is kept in memory
  // under `key`. Nothing is stored when any step fails.
  CacheResult<void> store_run(const AggregateKey& key, const std::filesystem::path& root,
                              std::span<const std::filesystem::path> files,
                              std::span<const FileContribution> contributions, const nlohmann::json& report);
  void remember_aggregate(const AggregateKey& key, nlohmann::json report, std::optional<std::string> hash);

  // Runs `read` on the connection under the connection lock: one query of the cache readers
  // (cache_reads.h).
  template <class F>
  auto with_connection(F&& read) {
    std::lock_guard lock(connection_mutex_);
    return read(connection_);
  }

  // The clock that stamps writes (Unix seconds); tests set a clock of their own.
  void set_clock_for_test(std::function<std::int64_t()> clock) { clock_ = std::move(clock); }
  // The connection, for tests that watch the SQL sent; not for use while an operation runs.
  sqlite3* raw_connection_for_test() { return connection_.raw(); }

 private:
  CacheResult<std::string> hash_locked(InspectCategory category, const std::filesystem::path& root,
                                       const std::vector<std::filesystem::path>* manifests = nullptr);
  CacheResult<std::optional<nlohmann::json>> stored_aggregate_locked(InspectCategory category, std::string_view hash);
  CacheResult<std::vector<StoredStamp>> read_stamps_locked(InspectCategory category);
  // The contribution rows' deletes and upserts, inside the caller's transaction.
  CacheResult<void> delete_rows_locked(std::string_view category_name, std::span<const std::string> paths);
  CacheResult<void> upsert_rows_locked(std::string_view category_name, const std::filesystem::path& root,
                                       std::span<const FileContribution> rows, std::int64_t generated_at);

  const std::filesystem::path project_root_;
  const std::string project_key_;
  const std::filesystem::path db_path_;

  std::mutex connection_mutex_;
  db::Connection connection_;

  std::shared_mutex memory_mutex_;
  std::map<AggregateKey, CachedAggregate> memory_;

  std::function<std::int64_t()> clock_;
};

// The cache of `project_root` under `inspect_dir`, opened on first use and then shared from the
// manager's map. The directory is created private (0700) and a new database file 0600 (SQLite
// gives its -wal and -shm files the same mode). A failure ("failed to open inspect cache: {}")
// leaves the file as it was and nothing in the map, so the next call tries again.
tl::expected<std::shared_ptr<Tier2Cache>, std::string> open_cache(InspectManager& manager,
                                                                  const std::filesystem::path& inspect_dir,
                                                                  const std::filesystem::path& project_root);

// The cache is only a cache: a damaged file (`error.is_damage()`) is moved aside as
// "<file>.damaged" (replacing an older one, its -wal and -shm removed), the manager's handle is
// dropped, and one warning says so; the next open_cache builds a new file. open_cache does the
// same by itself for a file that does not open as a database, and for a directory standing where
// the file belongs (an error naming that path when the directory cannot be moved).
void set_damaged_cache_aside(InspectManager& manager, const std::filesystem::path& inspect_dir,
                             const std::filesystem::path& project_root, const InspectCacheError& error);

}  // namespace qor::inspect::manager
