// Every SQL text the inspection cache sends, in one place, so that each operation that writes a
// row of a kind writes it with the same statement. ?1 is always the category's name and ?2 the
// project key.
#pragma once

#include <string_view>

namespace qor::inspect::manager::sql {

// Run once per opening; creates nothing that exists already. No indexes beyond the primary keys,
// no schema version: the tables have never changed shape.
inline constexpr std::string_view kSchema =
    "CREATE TABLE IF NOT EXISTS tier2_contributions (\n"
    "    category TEXT NOT NULL,\n"
    "    project_key TEXT NOT NULL,\n"
    "    file_path TEXT NOT NULL,\n"
    "    file_mtime_ns INTEGER NOT NULL,\n"
    "    file_size INTEGER NOT NULL,\n"
    "    file_hash TEXT NOT NULL,\n"
    "    contribution BLOB NOT NULL,\n"
    "    generated_at INTEGER NOT NULL,\n"
    "    PRIMARY KEY (category, project_key, file_path)\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS tier2_aggregates (\n"
    "    category TEXT NOT NULL,\n"
    "    project_key TEXT NOT NULL,\n"
    "    contribution_set_hash TEXT NOT NULL,\n"
    "    aggregate BLOB NOT NULL,\n"
    "    generated_at INTEGER NOT NULL,\n"
    "    PRIMARY KEY (category, project_key)\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS tier2_meta (\n"
    "    category TEXT NOT NULL,\n"
    "    project_key TEXT NOT NULL,\n"
    "    last_full_run INTEGER NOT NULL,\n"
    "    PRIMARY KEY (category, project_key)\n"
    ");";

// In WAL mode readers go on reading the last committed state while a writer is at work. The mode
// is kept in the database file itself.
inline constexpr std::string_view kJournalWal = "PRAGMA journal_mode = WAL";
// Milliseconds a statement waits for a lock before it fails as busy. The setting belongs to the
// connection, not the file, so each connection has to send it, the read-only one too.
inline constexpr std::string_view kBusyTimeout = "PRAGMA busy_timeout = 5000";

// Deferred: BEGIN itself takes no lock; the first read or write inside the transaction does.
inline constexpr std::string_view kBegin = "BEGIN DEFERRED";
inline constexpr std::string_view kCommit = "COMMIT";
inline constexpr std::string_view kRollback = "ROLLBACK";

inline constexpr std::string_view kSelectLastFullRun =
    "SELECT last_full_run FROM tier2_meta WHERE category = ?1 AND project_key = ?2";
// Gives a row only when the stored hash equals ?3, so a report made from another set of rows or
// manifests is not found.
inline constexpr std::string_view kSelectAggregateForHash =
    "SELECT aggregate FROM tier2_aggregates WHERE category = ?1 AND project_key = ?2 AND contribution_set_hash = ?3";
// A file seen before has its row updated in place, with every column outside the primary key
// replaced, so a file has one row per category and project.
inline constexpr std::string_view kUpsertContribution =
    "INSERT INTO tier2_contributions (category, project_key, file_path, file_mtime_ns, file_size, file_hash, "
    "contribution, generated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) ON CONFLICT(category, project_key, "
    "file_path) DO UPDATE SET file_mtime_ns = excluded.file_mtime_ns, file_size = excluded.file_size, file_hash = "
    "excluded.file_hash, contribution = excluded.contribution, generated_at = excluded.generated_at";
// The set hash and the report are replaced in the same statement, so a stored report stays paired
// with the hash it was stored under.
inline constexpr std::string_view kUpsertAggregate =
    "INSERT INTO tier2_aggregates (category, project_key, contribution_set_hash, aggregate, generated_at) VALUES "
    "(?1, ?2, ?3, ?4, ?5) ON CONFLICT(category, project_key) DO UPDATE SET contribution_set_hash = "
    "excluded.contribution_set_hash, aggregate = excluded.aggregate, generated_at = excluded.generated_at";
inline constexpr std::string_view kUpsertMeta =
    "INSERT INTO tier2_meta (category, project_key, last_full_run) VALUES (?1, ?2, ?3) ON CONFLICT(category, "
    "project_key) DO UPDATE SET last_full_run = excluded.last_full_run";
// Deleting a path that has no row changes nothing and is no error.
inline constexpr std::string_view kDeleteContribution =
    "DELETE FROM tier2_contributions WHERE category = ?1 AND project_key = ?2 AND file_path = ?3";
// Text columns compare byte by byte by default, so this order is the ascending byte order that
// StampDigest requires. The contribution blobs are left out, which keeps the check of stamps
// light.
inline constexpr std::string_view kSelectStamps =
    "SELECT file_path, file_mtime_ns, file_size, file_hash FROM tier2_contributions WHERE category = ?1 AND "
    "project_key = ?2 ORDER BY file_path ASC";
// The same rows in the same order as kSelectStamps, with the contribution added as the fifth
// column.
inline constexpr std::string_view kSelectContributions =
    "SELECT file_path, file_mtime_ns, file_size, file_hash, contribution FROM tier2_contributions WHERE category = "
    "?1 AND project_key = ?2 ORDER BY file_path ASC";
// Does not look at the set hash, so the report may be older than the rows now stored. The primary
// key allows one row per category and project, so the ordering has at most one row to sort.
inline constexpr std::string_view kSelectLatestAggregate =
    "SELECT aggregate FROM tier2_aggregates WHERE category = ?1 AND project_key = ?2 ORDER BY generated_at DESC "
    "LIMIT 1";
// The full-run stamp's own upsert: the same row as kUpsertMeta, a text of its own.
inline constexpr std::string_view kRecordFullRun =
    "INSERT INTO tier2_meta (category, project_key, last_full_run) VALUES (?1, ?2, ?3)              ON "
    "CONFLICT(category, project_key) DO UPDATE SET last_full_run = excluded.last_full_run";
// Renews a file's stamp but keeps its contribution and generated_at. ?4 to ?6 mean the same as in
// kUpsertContribution; a path without a row is not inserted.
inline constexpr std::string_view kTouchContribution =
    "UPDATE tier2_contributions SET file_mtime_ns = ?4, file_size = ?5, file_hash = ?6 WHERE category = ?1 AND "
    "project_key = ?2 AND file_path = ?3";
// No order is asked for, so the paths must not be fed to a hasher that depends on it.
inline constexpr std::string_view kSelectStoredPaths =
    "SELECT file_path FROM tier2_contributions WHERE category = ?1 AND project_key = ?2";
// Path order matters here: ContributionSetHasher gives another hash for the same rows in another
// order.
inline constexpr std::string_view kSelectHashRows =
    "SELECT file_path, file_hash FROM tier2_contributions WHERE category = ?1 AND project_key = ?2 ORDER BY "
    "file_path ASC";

}  // namespace qor::inspect::manager::sql
