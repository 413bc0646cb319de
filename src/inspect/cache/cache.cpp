/*
 * Stores scan results as one row per file and hands a finished report back only when the hash over
 * the rows as they now stand matches the hash it was saved under; scope-bound reports skip this
 * check and live in memory alone. A lookup hashes the rows, tries the in-memory map, then the
 * database. Writes run inside in_transaction, and the in-memory map is touched only after the
 * commit. Helpers ending in _locked take no lock themselves: the Tier2Cache ones need
 * connection_mutex_ held, move_aside_locked needs the manager's caches_mutex. open_cache creates
 * the handles and set_damaged_cache_aside drops them from the manager's map.
 */
#include "inspect/cache/cache.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <limits>
#include <system_error>
#include <utility>

#include "callgraph_store/keys.h"
#include "inspect/cache/stamp_digest.h"
#include "inspect/cache/statements.h"
#include "inspect/cache/stored_values.h"
#include "inspect/scanners/shared.h"
#include "storage/project_key.h"
#include "support/fs_atomic.h"
#include "support/log.h"

namespace qor::inspect::manager {
namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<std::uint8_t>;

// The most of a cache file read through a memory map (address space only; pages load on use).
constexpr sqlite3_int64 kMmapBytes = sqlite3_int64{256} << 20;

constexpr std::string_view kCacheLogTarget = "qor::inspect::manager";

InspectCacheError sqlite_error(const db::SqliteError& e) { return InspectCacheError::sqlite(e); }

// Carries over just the error of a database result, whatever its value type, so one call serves
// functions that return different CacheResult types.
template <class T>
tl::unexpected<InspectCacheError> fail(const db::Result<T>& r) {
  return tl::unexpected(sqlite_error(r.error()));
}

// Runs a statement bound to (category name, project key) and hands each row to `on_row`, which
// returns a failure to stop there.
template <class OnRow>
CacheResult<void> each_row(db::Connection& conn, std::string_view sql, std::string_view category,
                           std::string_view project, OnRow&& on_row) {
  auto st = conn.prepare(sql);
  if (!st) return fail(st);
  // The order is fixed: a statement passed to each_row has to take the category as its first
  // parameter and the project key as its second.
  const db::Param params[] = {category, project};
  if (auto bound = st->bind_all(params); !bound) return fail(bound);
  while (true) {
    auto more = st->step();
    if (!more) return fail(more);
    // A step without a row is the normal end, so a query that matches nothing succeeds without
    // on_row having run.
    if (!*more) return {};
    if (auto done = on_row(*st); !done) return done;
  }
}

// Views the text's bytes through a cast. Callers keep the text in a named local until the
// statement has run.
db::Blob blob_of(std::string_view text) {
  return db::Blob{{reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}};
}

// Writes that belong together: "BEGIN DEFERRED", the body, "COMMIT". After any failure, and only
// while the connection is still inside the transaction, "ROLLBACK" (its own failure ignored); the
// first error is what the caller gets. Deferred, so the file's write lock is taken at the first
// write and another process's reads are never blocked by a transaction that has only read.
template <class T, class Body>
CacheResult<T> in_transaction(db::Connection& conn, Body&& body) {
  // SQLite does not nest BEGIN and connection_mutex_ is not recursive, so a body may use the
  // _locked helpers but not a public method that locks or opens a transaction of its own.
  if (auto begun = conn.execute(sql::kBegin); !begun) return fail(begun);
  CacheResult<T> out = body();
  if (!out) {
    // SQLite ends the transaction by itself after some errors, such as a full disk; a ROLLBACK
    // would then find nothing to roll back, hence the check.
    if (conn.in_transaction()) (void)conn.execute(sql::kRollback);
    return out;
  }
  // A COMMIT can fail, for example when the file is busy, and leave the transaction open. Without
  // the rollback the next BEGIN on this connection would fail.
  if (auto committed = conn.execute(sql::kCommit); !committed) {
    if (conn.in_transaction()) (void)conn.execute(sql::kRollback);
    return fail(committed);
  }
  return out;
}

// Of the four stored values, only the hash text can be rejected here; it is parsed first and its
// error is passed on unchanged.
CacheResult<StoredStamp> decode_stamp(std::string file_path, std::int64_t mtime_ns, std::int64_t size,
                                      std::string_view file_hash) {
  auto hash = parse_stored_hash(file_hash);
  if (!hash) return tl::unexpected(hash.error());
  return StoredStamp{std::move(file_path), parser::FileStamp{decode_mtime_ns(mtime_ns), decode_size(size), *hash}};
}

// Creates the database file private before SQLite does (SQLite would make it 0644, and its -wal and
// -shm files take the database's mode). Best effort: when this fails SQLite's own open reports why.
void precreate_private_file(const fs::path& path) {
  // O_EXCL makes this a no-op for a file that already exists, whose mode stays as it is. A newly
  // created file is empty, which SQLite accepts as an empty database.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) ::close(fd);
}

std::string open_failure(const InspectCacheError& e) { return fmt::format("failed to open inspect cache: {}", e.message()); }

// Moves the file (or whatever stands at its path) to "<file>.damaged"; what kept it there, if it stayed.
std::error_code move_aside_locked(const fs::path& db_path, const InspectCacheError& error) {
  // Both callers hold the manager's caches_mutex. The error passed in serves the log text only; it
  // does not decide whether the file is moved.
  fs::path aside = db_path;
  aside += ".damaged";
  std::error_code ec;
  // A directory replaces only an empty directory: an older damaged file goes first.
  if (fs::is_directory(db_path, ec) && !fs::is_directory(aside, ec)) fs::remove(aside, ec);
  ec.clear();
  fs::rename(db_path, aside, ec);
  if (ec) {
    log::warn(kCacheLogTarget, "inspect cache {} is damaged ({}) and could not be moved aside: {}", db_path.native(),
              error.message(), ec.message());
    return ec;
  }
  // SQLite finds these files by the database's name, so leftovers would be taken as belonging to
  // the new database created at the same path. Failures to remove them are ignored, since they
  // often do not exist.
  for (const char* side : {"-wal", "-shm"}) {
    fs::path file = db_path;
    file += side;
    fs::remove(file, ec);
  }
  log::warn(kCacheLogTarget, "inspect cache {} is damaged ({}); moved aside to {}, rebuilding", db_path.native(),
            error.message(), aside.native());
  return {};
}

// A new connection to the file with the cache's pragmas and schema.
CacheResult<db::Connection> open_connection(const fs::path& db_path) {
  precreate_private_file(db_path);
  auto conn = db::Connection::open(db_path);
  if (!conn) return tl::unexpected(sqlite_error(conn.error()));
  // Both run on every opening: WAL mode is recorded in the file, but the busy timeout belongs to
  // the connection and is lost with it.
  for (std::string_view pragma : {sql::kJournalWal, sql::kBusyTimeout}) {
    if (auto done = conn->execute(pragma); !done) return tl::unexpected(sqlite_error(done.error()));
  }
  // The batch also runs on files that already hold data, so each statement in the schema has to
  // tolerate tables that exist.
  if (auto done = conn->exec_batch(sql::kSchema); !done) return tl::unexpected(sqlite_error(done.error()));
  return std::move(*conn);
}

}  // namespace

Tier2Cache::Tier2Cache(fs::path project_root, std::string project_key, fs::path db_path, db::Connection connection)
    : project_root_(std::move(project_root)),
      project_key_(std::move(project_key)),
      db_path_(std::move(db_path)),
      connection_(std::move(connection)),
      clock_(unix_seconds_now) {}

// Feeds each row's path and hash text to the hasher as stored, then lets it finish with the
// manifests of the root. Two clones that share the same rows can therefore get different hashes.
// Called inside a transaction, it sees that transaction's uncommitted writes.
CacheResult<std::string> Tier2Cache::hash_locked(InspectCategory category, const fs::path& root,
                                                 const std::vector<fs::path>* manifests) {
  ContributionSetHasher hasher;
  auto read = each_row(connection_, sql::kSelectHashRows, category_name(category), project_key_,
                       [&](db::Statement& st) -> CacheResult<void> {
                         auto path = st.required_text_view(0);
                         if (!path) return fail(path);
                         auto hash = st.required_text_view(1);
                         if (!hash) return fail(hash);
                         hasher.add_row(*path, *hash);
                         return {};
                       });
  if (!read) return tl::unexpected(read.error());
  return hasher.finish(root, manifests);
}

// Uses the root of whoever opened the handle first; a run on another clone has to call the
// overload that takes a root.
CacheResult<std::string> Tier2Cache::contribution_set_hash(InspectCategory category) {
  return contribution_set_hash(category, project_root_);
}

CacheResult<std::string> Tier2Cache::contribution_set_hash(InspectCategory category, const fs::path& root) {
  std::lock_guard lock(connection_mutex_);
  return hash_locked(category, root);
}

// Has three outcomes: an error, an empty optional when no report was stored for this hash, or the
// decoded report. The lookup goes by category, project and hash, so the rest of an AggregateKey
// plays no part in it.
CacheResult<std::optional<nlohmann::json>> Tier2Cache::stored_aggregate_locked(InspectCategory category,
                                                                               std::string_view hash) {
  auto st = connection_.prepare(sql::kSelectAggregateForHash);
  if (!st) return fail(st);
  const db::Param params[] = {category_name(category), std::string_view(project_key_), hash};
  if (auto bound = st->bind_all(params); !bound) return fail(bound);
  auto row = st->step();
  if (!row) return fail(row);
  if (!*row) return std::nullopt;
  auto blob = st->row<Bytes>();
  if (!blob) return fail(blob);
  auto report = decode_stored_json(std::get<0>(*blob));
  if (!report) return tl::unexpected(report.error());
  return std::optional<nlohmann::json>(std::move(*report));
}

CacheResult<std::optional<nlohmann::json>> Tier2Cache::cached_aggregate(const AggregateKey& key) {
  return cached_aggregate(key, project_root_);
}

// For example, if memory holds a report for hash A and the rows now hash to B, the memory entry is
// dropped and the database is asked for B. A row found there is decoded and remembered under B;
// with none, the result is empty and the caller has to compute the report. The two locks are taken
// one after the other here, never together.
CacheResult<std::optional<nlohmann::json>> Tier2Cache::cached_aggregate(const AggregateKey& key,
                                                                         const fs::path& root,
                                                                         const std::vector<fs::path>* manifests) {
  // Scope-bound reports are never written to the database by store_aggregate and carry no hash to
  // compare, so memory is the only place to look and a miss is final.
  if (is_scope_bound(key.category)) {
    std::shared_lock memory(memory_mutex_);
    auto it = memory_.find(key);
    if (it == memory_.end()) return std::nullopt;
    return std::optional<nlohmann::json>(it->second.aggregate);
  }
  // Computed on each call, even when memory has an entry, because another process sharing the file
  // may have changed the rows since.
  CacheResult<std::string> current = [&] {
    std::lock_guard lock(connection_mutex_);
    return hash_locked(key.category, root, manifests);
  }();
  if (!current) return tl::unexpected(current.error());
  bool stale = false;
  {
    std::shared_lock memory(memory_mutex_);
    auto it = memory_.find(key);
    if (it != memory_.end()) {
      // The report is copied while the shared lock is held, since another thread may replace or
      // erase the entry as soon as it is released.
      if (it->second.contribution_set_hash == *current) return std::optional<nlohmann::json>(it->second.aggregate);
      stale = true;
    }
  }
  if (stale) {
    // A shared lock cannot be upgraded to an exclusive one, so the entry is erased by key under a
    // new lock rather than through the iterator, which may no longer be valid.
    std::unique_lock memory(memory_mutex_);
    memory_.erase(key);
  }
  // The rows may change between the two connection locks. The lookup still asks for the hash
  // computed above, so the report returned is the one belonging to that state.
  CacheResult<std::optional<nlohmann::json>> stored = [&] {
    std::lock_guard lock(connection_mutex_);
    return stored_aggregate_locked(key.category, *current);
  }();
  // An error and an empty result both go back as they are; only a report that was found is
  // remembered.
  if (!stored || !*stored) return stored;
  remember_aggregate(key, **stored, *current);
  return stored;
}

// Does not check that the hash describes the current rows. The report is remembered together with
// its hash, so a later cached_aggregate for a category that is not scope-bound drops it if the
// rows have moved on.
CacheResult<std::optional<nlohmann::json>> Tier2Cache::aggregate_for_hash(InspectCategory category,
                                                                          std::string_view hash) {
  CacheResult<std::optional<nlohmann::json>> stored = [&] {
    std::lock_guard lock(connection_mutex_);
    return stored_aggregate_locked(category, hash);
  }();
  if (!stored || !*stored) return stored;
  remember_aggregate(AggregateKey{std::nullopt, category}, **stored, std::string(hash));
  return stored;
}

CacheResult<std::vector<StoredStamp>> Tier2Cache::read_stamps_locked(InspectCategory category) {
  std::vector<StoredStamp> out;
  auto read = each_row(connection_, sql::kSelectStamps, category_name(category), project_key_,
                       [&](db::Statement& st) -> CacheResult<void> {
                         // Types and order have to match the columns of kSelectStamps;
                         // stored_stamp_digest reads the same query by column number, so a change
                         // to the query touches both.
                         auto row = st.row<std::string, std::int64_t, std::int64_t, std::string>();
                         if (!row) return fail(row);
                         auto& [path, mtime, size, hash] = *row;
                         auto stamp = decode_stamp(std::move(path), mtime, size, hash);
                         if (!stamp) return tl::unexpected(stamp.error());
                         out.push_back(std::move(*stamp));
                         return {};
                       });
  if (!read) return tl::unexpected(read.error());
  return out;
}

CacheResult<std::vector<StoredStamp>> Tier2Cache::stored_stamps(InspectCategory category) {
  std::lock_guard lock(connection_mutex_);
  return read_stamps_locked(category);
}

CacheResult<StoredStampDigest> Tier2Cache::stored_stamp_digest(InspectCategory category) {
  std::lock_guard lock(connection_mutex_);
  StampDigest digest;
  auto read = each_row(connection_, sql::kSelectStamps, category_name(category), project_key_,
                       [&](db::Statement& st) -> CacheResult<void> {
                         auto path = st.required_text_view(0);
                         if (!path) return fail(path);
                         // Reads columns 1 and 2, the modification time and size, as raw integers.
                         // They go into the digest without decode_mtime_ns or decode_size.
                         auto numbers = st.row<std::int64_t, std::int64_t>(1);
                         if (!numbers) return fail(numbers);
                         auto hash = st.required_text_view(3);
                         if (!hash) return fail(hash);
                         digest.add(*path, std::get<0>(*numbers), std::get<1>(*numbers), *hash);
                         return {};
                       });
  if (!read) return tl::unexpected(read.error());
  StoredStampDigest out;
  out.rows = digest.records();
  out.any_zero_hash = digest.any_zero_hash();
  out.digest = digest.finish();
  return out;
}

// Holds the connection lock only while rows are read and decoded; paths are joined to the root
// afterwards. One row that does not decode fails the whole load, so a caller never gets a partial
// list.
CacheResult<std::vector<FileContribution>> Tier2Cache::load_contributions(const Tier2Job& job) {
  std::vector<FileContribution> out;
  {
    std::lock_guard lock(connection_mutex_);
    auto st = connection_.prepare(sql::kSelectContributions);
    if (!st) return fail(st);
    const db::Param params[] = {category_name(job.category), std::string_view(project_key_)};
    if (auto bound = st->bind_all(params); !bound) return fail(bound);
    while (true) {
      auto more = st->step();
      if (!more) return fail(more);
      if (!*more) break;
      auto row = st->row<std::string, std::int64_t, std::int64_t, std::string, Bytes>();
      if (!row) return fail(row);
      auto& [path, mtime, size, hash, blob] = *row;
      auto stamp = decode_stamp(std::move(path), mtime, size, hash);
      if (!stamp) return tl::unexpected(stamp.error());
      auto contribution = decode_stored_json(blob);
      if (!contribution) return tl::unexpected(contribution.error());
      FileContribution c;
      c.path = std::move(stamp->file_path);
      c.stamp = stamp->stamp;
      c.type_ref_names = scanners::read_type_ref_names(*contribution);
      c.contribution = std::move(*contribution);
      c.category = job.category;
      out.push_back(std::move(c));
    }
  }
  // Rows are keyed relative to a root; the job's root is the checkout this run looks at.
  for (FileContribution& c : out) {
    // With the root "/work/clone", the stored path "src/a.c" becomes "/work/clone/src/a.c". A
    // stored path that is itself absolute would replace the root, as operator/ does.
    c.path = job.project_root / c.path;
    c.type_ref_names = scanners::read_type_ref_names(c.contribution);
    c.contribution = scanners::write_type_ref_names(std::move(c.contribution), c.type_ref_names);
  }
  return out;
}

// Takes paths exactly as stored, not absolute ones. It opens no transaction, so when a delete
// fails midway it is the caller's rollback that restores the rows already deleted.
CacheResult<void> Tier2Cache::delete_rows_locked(std::string_view category_name, std::span<const std::string> paths) {
  if (paths.empty()) return {};
  auto st = connection_.prepare(sql::kDeleteContribution);
  if (!st) return fail(st);
  for (const std::string& path : paths) {
    const db::Param params[] = {category_name, std::string_view(project_key_), std::string_view(path)};
    if (auto done = st->run(params); !done) return fail(done);
  }
  return {};
}

CacheResult<void> Tier2Cache::upsert_rows_locked(std::string_view category_name, const fs::path& root,
                                                 std::span<const FileContribution> rows, std::int64_t generated_at) {
  if (rows.empty()) return {};
  auto st = connection_.prepare(sql::kUpsertContribution);
  if (!st) return fail(st);
  for (const FileContribution& row : rows) {
    // The parameters below only view these strings, so each is kept in a named local until the
    // statement has run.
    const std::string rel = relative_file_key(root, row.path);
    const std::string hex = callgraph_store::to_hex(row.stamp.content_hash);
    // The type reference names are written into the JSON, as the row has no column for them;
    // load_contributions reads them back out of it.
    const std::string body = compact_json(scanners::write_type_ref_names(row.contribution, row.type_ref_names));
    const db::Param params[] = {category_name,
                                std::string_view(project_key_),
                                std::string_view(rel),
                                encode_mtime_ns(row.stamp.mtime),
                                encode_size(row.stamp.size),
                                std::string_view(hex),
                                blob_of(body),
                                generated_at};
    if (auto done = st->run(params); !done) return fail(done);
  }
  return {};
}

// Deletes, stamp updates and upserts run in that order, so a path listed in both removed and
// upserts ends up stored. Any failure rolls back all three and leaves the in-memory report in
// place, since the rows it belongs to are unchanged.
CacheResult<std::string> Tier2Cache::apply_contribution_changes(InspectCategory category,
                                                                const ContributionChanges& changes,
                                                                const fs::path& root) {
  const std::int64_t generated_at = clock_();
  const std::string_view name = category_name(category);
  const std::string_view key = project_key_;
  std::lock_guard lock(connection_mutex_);
  auto hash = in_transaction<std::string>(connection_, [&]() -> CacheResult<std::string> {
    if (auto done = delete_rows_locked(name, changes.removed); !done) return tl::unexpected(done.error());
    if (!changes.touched.empty()) {
      // These paths come from stored rows and are already relative, so they are bound without the
      // root. No generated_at is bound either, unlike for an upsert.
      auto st = connection_.prepare(sql::kTouchContribution);
      if (!st) return fail(st);
      for (const StoredStamp& t : changes.touched) {
        const std::string hex = callgraph_store::to_hex(t.stamp.content_hash);
        const db::Param params[] = {name,
                                    key,
                                    std::string_view(t.file_path),
                                    encode_mtime_ns(t.stamp.mtime),
                                    encode_size(t.stamp.size),
                                    std::string_view(hex)};
        if (auto done = st->run(params); !done) return fail(done);
      }
    }
    if (auto done = upsert_rows_locked(name, root, changes.upserts, generated_at); !done) {
      return tl::unexpected(done.error());
    }
    // Inside the transaction, so the hash covers the rows just written.
    return hash_locked(category, root);
  });
  if (!hash) return hash;
  std::unique_lock memory(memory_mutex_);
  // Only the key without a scope is erased. Entries under other keys keep their old hash, and the
  // comparison in cached_aggregate drops them once it no longer matches.
  memory_.erase(AggregateKey{std::nullopt, category});
  return hash;
}

// The hash is taken from the caller and not recomputed. If the rows have changed since the report
// was computed, it is stored under the old hash and lookups for the current one do not find it.
// For a scope-bound key the hash is ignored.
CacheResult<void> Tier2Cache::store_aggregate(const AggregateKey& key, std::string_view hash,
                                              const nlohmann::json& report) {
  if (is_scope_bound(key.category)) {
    remember_aggregate(key, report, std::nullopt);
    return {};
  }
  const std::int64_t seconds = clock_();
  const std::string body = compact_json(report);
  const std::string_view name = category_name(key.category);
  const std::string_view project = project_key_;
  std::lock_guard lock(connection_mutex_);
  auto stored = in_transaction<void>(connection_, [&]() -> CacheResult<void> {
    const db::Param aggregate[] = {name, project, hash, blob_of(body), seconds};
    if (auto done = connection_.execute(sql::kUpsertAggregate, aggregate); !done) return fail(done);
    // Shares the report's transaction and timestamp, so the last-run time never advances without
    // the report being stored.
    const db::Param meta[] = {name, project, seconds};
    if (auto done = connection_.execute(sql::kUpsertMeta, meta); !done) return fail(done);
    return {};
  });
  if (!stored) return stored;
  remember_aggregate(key, report, std::string(hash));
  return {};
}

// With 1000 stored, a clock at 1000 or 990 gives 1001 and a clock at 1005 gives 1005; with nothing
// stored, the clock's value is used as it is. Reading and writing under one lock keeps two threads
// from deriving the same time from one stored value.
CacheResult<std::int64_t> Tier2Cache::record_full_run(InspectCategory category) {
  const std::string_view name = category_name(category);
  const std::string_view project = project_key_;
  std::lock_guard lock(connection_mutex_);
  return in_transaction<std::int64_t>(connection_, [&]() -> CacheResult<std::int64_t> {
    std::optional<std::int64_t> candidate;
    {
      auto st = connection_.prepare(sql::kSelectLastFullRun);
      if (!st) return fail(st);
      const db::Param params[] = {name, project};
      if (auto bound = st->bind_all(params); !bound) return fail(bound);
      auto row = st->step();
      if (!row) return fail(row);
      if (*row) {
        auto last = st->row<std::int64_t>();
        if (!last) return fail(last);
        const std::int64_t p = std::get<0>(*last);
        // Adding one to the largest 64-bit value would overflow, which is undefined for signed
        // integers, so the time stays at that maximum.
        candidate = p == std::numeric_limits<std::int64_t>::max() ? p : p + 1;
      }
    }
    const std::int64_t now = clock_();
    const std::int64_t value = candidate ? std::max(*candidate, now) : now;
    const db::Param params[] = {name, project, value};
    if (auto done = connection_.execute(sql::kRecordFullRun, params); !done) return fail(done);
    return value;
  });
}

CacheResult<void> Tier2Cache::store_run(const AggregateKey& key, const fs::path& root, std::span<const fs::path> files,
                                        std::span<const FileContribution> contributions, const nlohmann::json& report) {
  const std::int64_t generated_at = clock_();
  const std::string_view name = category_name(key.category);
  const std::string_view project = project_key_;
  std::set<std::string> current;
  // The keys must come from relative_file_key with the same root that the upserts use; otherwise a
  // file that still exists would not match its stored path and its row would be deleted.
  for (const fs::path& f : files) current.insert(relative_file_key(root, f));
  std::lock_guard lock(connection_mutex_);
  auto hash = in_transaction<std::string>(connection_, [&]() -> CacheResult<std::string> {
    // Paths are collected first and deleted once the SELECT has finished, so the table is not
    // changed while it is being read.
    std::vector<std::string> vanished;
    auto read = each_row(connection_, sql::kSelectStoredPaths, name, project,
                         [&](db::Statement& st) -> CacheResult<void> {
                           auto path = st.required_text_view(0);
                           if (!path) return fail(path);
                           if (!current.contains(std::string(*path))) vanished.emplace_back(*path);
                           return {};
                         });
    if (!read) return tl::unexpected(read.error());
    if (auto done = delete_rows_locked(name, vanished); !done) return tl::unexpected(done.error());
    if (auto done = upsert_rows_locked(name, root, contributions, generated_at); !done) {
      return tl::unexpected(done.error());
    }
    // Inside the transaction, so the hash covers the rows as they now stand.
    auto hash = hash_locked(key.category, root);
    if (!hash) return hash;
    const std::string body = compact_json(report);
    const db::Param aggregate[] = {name, project, std::string_view(*hash), blob_of(body), generated_at};
    if (auto done = connection_.execute(sql::kUpsertAggregate, aggregate); !done) return fail(done);
    const db::Param meta[] = {name, project, generated_at};
    if (auto done = connection_.execute(sql::kUpsertMeta, meta); !done) return fail(done);
    return hash;
  });
  if (!hash) return tl::unexpected(hash.error());
  // Still under the connection lock: a reader never finds the new rows with the old report.
  remember_aggregate(key, report, std::move(*hash));
  return {};
}

// Replaces any entry under the same key. An entry without a hash is served only for scope-bound
// categories; for the others it never equals the current hash, so the next lookup discards it.
void Tier2Cache::remember_aggregate(const AggregateKey& key, nlohmann::json report, std::optional<std::string> hash) {
  std::unique_lock memory(memory_mutex_);
  memory_[key] = CachedAggregate{std::move(hash), std::move(report)};
}

tl::expected<std::shared_ptr<Tier2Cache>, std::string> open_cache(InspectManager& manager, const fs::path& inspect_dir,
                                                                  const fs::path& project_root) {
  // The file name comes from the project key alone, so two roots with the same key get the same
  // path and the same handle, which keeps the root of its first opener.
  std::string key = storage::project_cache_key(project_root);
  fs::path db_path = inspect_dir / (key + ".sqlite");
  // Held across the whole opening: two callers never open one file twice.
  std::lock_guard lock(manager.caches_mutex);
  if (auto it = manager.caches.find(db_path); it != manager.caches.end()) return it->second;

  std::error_code ec;
  if (!fs_atomic::create_private_dirs(inspect_dir, ec)) return tl::unexpected(open_failure(InspectCacheError::io(ec)));
  // A directory where the file belongs would fail every open for good: it goes aside like a
  // damaged file, and when it cannot, the error names it.
  if (fs::is_directory(db_path, ec)) {
    // The returned error code counts as true when it holds an error, so this branch runs only if
    // the directory is still in place.
    if (auto kept = move_aside_locked(db_path, InspectCacheError::io(std::make_error_code(std::errc::is_a_directory))))
      return tl::unexpected(open_failure(InspectCacheError(
          InspectCacheError::Kind::Io,
          fmt::format("{} is a directory and could not be moved aside: {}", db_path.native(), kept.message()))));
  }
  auto conn = open_connection(db_path);
  // Only damage justifies giving up the stored data; other failures are returned with the file
  // left where it is. The rebuild is tried once, and if the move failed, the second opening
  // reports what is wrong.
  if (!conn && conn.error().is_damage()) {
    move_aside_locked(db_path, conn.error());
    conn = open_connection(db_path);
  }
  if (!conn) return tl::unexpected(open_failure(conn.error()));
  // Every report lookup reads all of a category's rows for its hash: mapped, they are read in place
  // rather than copied page by page. Set through the file-control call, so the SQL sent stays the
  // cache's own statements; a failure only leaves reads as they were.
  sqlite3_int64 mmap_bytes = kMmapBytes;
  (void)sqlite3_file_control(conn->raw(), "main", SQLITE_FCNTL_MMAP_SIZE, &mmap_bytes);
  // The path is copied here because the map entry below still needs it as its key. The handle
  // enters the map only after everything has succeeded, so a failed opening leaves no entry.
  auto cache = std::make_shared<Tier2Cache>(project_root, std::move(key), db_path, std::move(*conn));
  manager.caches.emplace(std::move(db_path), cache);
  return cache;
}

void set_damaged_cache_aside(InspectManager& manager, const fs::path& inspect_dir, const fs::path& project_root,
                             const InspectCacheError& error) {
  // Has to build the same path as open_cache, or the erase below would miss the handle.
  const fs::path db_path = inspect_dir / (storage::project_cache_key(project_root) + ".sqlite");
  std::lock_guard lock(manager.caches_mutex);
  // Drops only the map's reference: a worker that still holds the shared pointer keeps its cache
  // object until it lets go, while the next open_cache makes a new one. Whether the error counts
  // as damage is for the caller to decide; it is not checked here.
  manager.caches.erase(db_path);
  move_aside_locked(db_path, error);
}

}  // namespace qor::inspect::manager
