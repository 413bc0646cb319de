/*
 * Turns a path into a ready SQLite connection, and rows of the backups table into BackupRow
 * values. open_shared calls open_state_db, which sets up the connection, reads the stored version
 * and runs the one migration when that version is 0; the connection then moves into a StateDb,
 * where a timed mutex guards it. The backup queries go through prepare_backups, collect_backups
 * and row_to_backup in turn. They take a bare Connection and do no locking, so a caller with a
 * StateDbHandle takes a Guard first.
 */
#include "db/state_db.h"

#include <fmt/format.h>

#include <limits>
#include <system_error>

#include "storage/layout.h"
#include "support/fs_atomic.h"
#include "support/log.h"

namespace qor::db {
namespace {

// Version 1, in creation order: each table followed by its indexes.
constexpr std::string_view kSchemaV1 = R"sql(
CREATE TABLE IF NOT EXISTS bash_tasks (
    harness TEXT NOT NULL,
    session_id TEXT NOT NULL,
    task_id TEXT NOT NULL,
    project_key TEXT NOT NULL,
    command TEXT NOT NULL,
    cwd TEXT NOT NULL,
    status TEXT NOT NULL,
    exit_code INTEGER,
    pid INTEGER,
    pgid INTEGER,
    started_at INTEGER NOT NULL,
    completed_at INTEGER,
    stdout_path TEXT,
    stderr_path TEXT,
    compressed INTEGER NOT NULL DEFAULT 1,
    timeout_ms INTEGER,
    completion_delivered INTEGER NOT NULL DEFAULT 0,
    output_bytes INTEGER,
    metadata TEXT,
    PRIMARY KEY (harness, session_id, task_id)
);
CREATE INDEX IF NOT EXISTS idx_bash_tasks_project_key ON bash_tasks(project_key);
CREATE INDEX IF NOT EXISTS idx_bash_tasks_status ON bash_tasks(status);
CREATE INDEX IF NOT EXISTS idx_bash_tasks_session_status ON bash_tasks(harness, session_id, status);

CREATE TABLE IF NOT EXISTS compression_events (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    harness TEXT NOT NULL,
    session_id TEXT,
    project_key TEXT NOT NULL,
    tool TEXT NOT NULL,
    task_id TEXT,
    command TEXT,
    compressor TEXT NOT NULL,
    original_bytes INTEGER NOT NULL,
    compressed_bytes INTEGER NOT NULL,
    original_tokens INTEGER NOT NULL,
    compressed_tokens INTEGER NOT NULL,
    created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_compression_session ON compression_events(harness, session_id);
CREATE INDEX IF NOT EXISTS idx_compression_session_created ON compression_events(harness, session_id, created_at);
CREATE INDEX IF NOT EXISTS idx_compression_project_key ON compression_events(project_key);

CREATE TABLE IF NOT EXISTS backups (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    backup_id TEXT,
    harness TEXT NOT NULL,
    session_id TEXT NOT NULL,
    project_key TEXT NOT NULL,
    op_id TEXT,
    order_blob BLOB NOT NULL,
    file_path TEXT NOT NULL,
    path_hash TEXT NOT NULL,
    backup_path TEXT,
    kind TEXT NOT NULL,
    description TEXT,
    created_at INTEGER NOT NULL,
    is_tombstone INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_backups_session_path ON backups(harness, session_id, path_hash);
CREATE INDEX IF NOT EXISTS idx_backups_session_op ON backups(harness, session_id, op_id) WHERE op_id IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_backups_session_order ON backups(harness, session_id, order_blob DESC);
CREATE INDEX IF NOT EXISTS idx_backups_session_path_order ON backups(harness, session_id, path_hash, order_blob DESC);

CREATE TABLE IF NOT EXISTS harness_state (
    harness TEXT NOT NULL,
    key TEXT NOT NULL,
    value TEXT NOT NULL,
    updated_at INTEGER NOT NULL,
    PRIMARY KEY (harness, key)
);

CREATE TABLE IF NOT EXISTS host_state (
    key TEXT NOT NULL PRIMARY KEY,
    value TEXT NOT NULL,
    updated_at INTEGER NOT NULL
);
)sql";

// The column order is a contract with row_to_backup, which reads by index: order_blob is 5,
// is_tombstone 12. The closing space separates the table name from the tail that prepare_backups
// appends.
constexpr std::string_view kBackupColumns =
    "SELECT backup_id, harness, session_id, project_key, op_id, order_blob, file_path, path_hash, backup_path, "
    "kind, description, created_at, is_tombstone FROM backups ";

StateDbError sqlite_error(const SqliteError& e) { return {StateDbError::Kind::Sqlite, e.message, 0}; }

// The caller read version 0 before this transaction began, so two processes opening a fresh file
// can both arrive here. Immediate mode takes the write lock at the start; the later one then finds
// the tables present through IF NOT EXISTS and writes the same version row again.
Result<void> migrate_0_to_1(Connection& conn) {
  auto tx = Transaction::begin(conn, Transaction::Mode::Immediate);
  if (!tx) return tl::unexpected(tx.error());
  // Any early return below drops `tx`, which rolls the half-done migration back.
  if (auto done = conn.exec_batch(kSchemaV1); !done) return done;
  // Clearing the table first leaves exactly one row. The version is the primary key, so an insert
  // alone would put a new row beside an older one.
  if (auto done = conn.execute("DELETE FROM schema_version"); !done) return tl::unexpected(done.error());
  if (auto done = conn.execute("INSERT OR REPLACE INTO schema_version (version) VALUES (?1)",
                               {std::int64_t{kSchemaVersion}});
      !done) {
    return tl::unexpected(done.error());
  }
  return tx->commit();
}

Result<std::string> text_or_empty(const Statement& st, int col) {
  auto v = st.text(col);
  if (!v) return tl::unexpected(v.error());
  return v->value_or(std::string());
}

// The NULL test has to come first, because text_or_empty would turn NULL into an empty string and
// hide the mismatch.
Result<std::string> text_not_null(const Statement& st, int col) {
  if (st.is_null(col)) {
    return tl::unexpected(SqliteError{SQLITE_MISMATCH, fmt::format("Invalid column type Null at index: {}", col)});
  }
  return text_or_empty(st, col);
}

Result<std::int64_t> int_not_null(const Statement& st, int col) {
  auto v = st.int64(col);
  if (!v) return tl::unexpected(v.error());
  if (!*v) return tl::unexpected(SqliteError{SQLITE_MISMATCH, fmt::format("Invalid column type Null at index: {}", col)});
  return **v;
}

// All or nothing: a failed step or one unreadable row discards the rows gathered so far, so a
// caller never takes a partial list for a complete one. No match gives an empty vector, not an
// error.
Result<std::vector<BackupRow>> collect_backups(Statement& st) {
  std::vector<BackupRow> rows;
  while (true) {
    auto more = st.step();
    if (!more) return tl::unexpected(more.error());
    if (!*more) return rows;
    auto row = row_to_backup(st);
    if (!row) return tl::unexpected(row.error());
    rows.push_back(std::move(*row));
  }
}

// The tail is pasted into the SQL as it stands, so it holds fixed text only; values from callers
// go through params, where the first fills ?1, the second ?2 and so on.
Result<Statement> prepare_backups(Connection& conn, std::string_view tail, std::initializer_list<Param> params) {
  auto st = conn.prepare(std::string(kBackupColumns) + std::string(tail));
  if (!st) return st;
  if (auto bound = st->bind_all(std::span<const Param>(params.begin(), params.size())); !bound) {
    return tl::unexpected(bound.error());
  }
  return st;
}

}  // namespace

std::string StateDbError::message() const {
  switch (kind) {
    case Kind::Io: return fmt::format("database I/O error: {}", detail);
    case Kind::Sqlite: return fmt::format("sqlite error: {}", detail);
    case Kind::SchemaTooNew:
      return fmt::format("database schema version {} is newer than supported version {}", found_version,
                         kSchemaVersion);
    case Kind::Migration: return fmt::format("database migration {}->{} failed: {}", 0, kSchemaVersion, detail);
  }
  return detail;
}

Result<std::uint32_t> current_schema_version(Connection& conn) {
  auto st = conn.prepare("SELECT COALESCE(MAX(version), 0) FROM schema_version");
  if (!st) return tl::unexpected(st.error());
  auto row = st->step();
  if (!row) return tl::unexpected(row.error());
  if (!*row) return tl::unexpected(SqliteError::no_rows());
  auto v = int_not_null(*st, 0);
  if (!v) return tl::unexpected(v.error());
  // Checked before narrowing: a stored 4294967296 would otherwise be cut to 0 and look like a
  // database that still needs the migration.
  if (*v < 0 || *v > std::numeric_limits<std::uint32_t>::max()) {
    return tl::unexpected(SqliteError{SQLITE_RANGE, fmt::format("Integer {} out of range at index 0", *v)});
  }
  return static_cast<std::uint32_t>(*v);
}

tl::expected<Connection, StateDbError> open_state_db(const std::filesystem::path& path) {
  if (const auto parent = path.parent_path(); !parent.empty()) {
    std::error_code ec;
    fs_atomic::create_private_dirs(parent, ec);
    if (ec) return tl::unexpected(StateDbError{StateDbError::Kind::Io, ec.message(), 0});
  }
  auto conn = Connection::open(path);
  if (!conn) return tl::unexpected(sqlite_error(conn.error()));
  // foreign_keys, busy_timeout and synchronous belong to the connection, so they are set at every
  // open; WAL mode is stored in the file.
  for (const char* pragma : {"PRAGMA foreign_keys = ON", "PRAGMA journal_mode = WAL", "PRAGMA busy_timeout = 5000",
                             "PRAGMA synchronous = NORMAL"}) {
    if (auto done = conn->execute(pragma); !done) return tl::unexpected(sqlite_error(done.error()));
  }
  // The version table must exist before it is queried, or a new file would fail in
  // current_schema_version instead of reporting 0.
  if (auto done = conn->exec_batch("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL PRIMARY KEY);");
      !done) {
    return tl::unexpected(sqlite_error(done.error()));
  }
  auto version = current_schema_version(*conn);
  if (!version) return tl::unexpected(sqlite_error(version.error()));
  if (*version > kSchemaVersion) {
    return tl::unexpected(StateDbError{StateDbError::Kind::SchemaTooNew, {}, *version});
  }
  if (*version == 0) {
    if (auto migrated = migrate_0_to_1(*conn); !migrated) {
      return tl::unexpected(StateDbError{StateDbError::Kind::Migration, migrated.error().message, 0});
    }
  }
  // Makes sure the version is still readable after a possible migration; only an error counts, the
  // value is not compared.
  if (auto again = current_schema_version(*conn); !again) return tl::unexpected(sqlite_error(again.error()));
  return std::move(*conn);
}

StateDbHandle open_shared(const std::filesystem::path& storage_root) {
  const auto path = storage::state_db_path(storage_root);
  auto conn = open_state_db(path);
  if (!conn) {
    log::warn("qor::commands::configure", "failed to open qor.db at {}: {} \u2014 running with JSON-only persistence",
              path.string(), conn.error().message());
    return nullptr;
  }
  auto db = std::make_shared<StateDb>(std::move(*conn));
  db->checkpoint_in_background(path);
  return db;
}

// Takes no lock, so call it before the object is shared, and once only: a second call would build
// the new checkpointer first and then destroy the old one, whose destructor clears the
// connection's hook.
void StateDb::checkpoint_in_background(const std::filesystem::path& path) {
  checkpointer_ = std::make_unique<WalCheckpointer>(conn_, path);
}

// The mutex is left unlocked at first so that the wait can be bounded. On success the lock moves
// into the Guard and is released when the Guard is destroyed; the Guard points into this StateDb,
// which must therefore live longer.
tl::expected<StateDb::Guard, std::string> StateDb::lock(std::chrono::milliseconds wait) {
  std::unique_lock lk(mu_, std::defer_lock);
  if (!lk.try_lock_for(wait)) return tl::unexpected(std::string("timed out waiting for the database lock"));
  return Guard(std::move(lk), &conn_);
}

// Fills from the last byte back, taking the lowest eight bits each time: 258 gives 1 at index 14,
// 2 at index 15 and 0 elsewhere. With the highest byte first and a fixed length, SQLite's bytewise
// blob comparison sorts keys in numeric order, which the ORDER BY order_blob clauses rely on.
std::vector<std::uint8_t> encode_order(unsigned __int128 order) {
  std::vector<std::uint8_t> out(16);
  for (int i = 15; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(order & 0xff);
    order >>= 8;
  }
  return out;
}

Result<BackupRow> row_to_backup(const Statement& st) {
  BackupRow row;
  auto blob = st.blob(5);
  if (!blob) return tl::unexpected(blob.error());
  if (!*blob) return tl::unexpected(SqliteError{SQLITE_MISMATCH, "Invalid column type Null at index: 5"});
  // Reverses encode_order: final bytes 1 and 2 after zeros become 1 * 256 + 2 = 258. A blob of
  // another length is no error and leaves order at 0.
  if ((*blob)->size() == 16) {
    for (std::uint8_t b : **blob) row.order = (row.order << 8) | b;
  }
  auto assign = [](auto& field, auto result) -> tl::expected<void, SqliteError> {
    if (!result) return tl::unexpected(result.error());
    field = std::move(*result);
    return {};
  };
  // A NULL backup_id or description becomes an empty string, while op_id and backup_path keep NULL
  // as an empty optional. The other columns are NOT NULL in the schema, and a NULL there is an
  // error.
  if (auto r = assign(row.backup_id, text_or_empty(st, 0)); !r) return tl::unexpected(r.error());
  if (auto r = assign(row.harness, text_not_null(st, 1)); !r) return tl::unexpected(r.error());
  if (auto r = assign(row.session_id, text_not_null(st, 2)); !r) return tl::unexpected(r.error());
  if (auto r = assign(row.project_key, text_not_null(st, 3)); !r) return tl::unexpected(r.error());
  if (auto r = assign(row.op_id, st.text(4)); !r) return tl::unexpected(r.error());
  if (auto r = assign(row.file_path, text_not_null(st, 6)); !r) return tl::unexpected(r.error());
  if (auto r = assign(row.path_hash, text_not_null(st, 7)); !r) return tl::unexpected(r.error());
  if (auto r = assign(row.backup_path, st.text(8)); !r) return tl::unexpected(r.error());
  if (auto r = assign(row.kind, text_not_null(st, 9)); !r) return tl::unexpected(r.error());
  if (auto r = assign(row.description, text_or_empty(st, 10)); !r) return tl::unexpected(r.error());
  if (auto r = assign(row.created_at, int_not_null(st, 11)); !r) return tl::unexpected(r.error());
  auto tomb = int_not_null(st, 12);
  if (!tomb) return tl::unexpected(tomb.error());
  row.is_tombstone = *tomb != 0;
  return row;
}

Result<std::vector<BackupRow>> backups_for_path(Connection& conn, std::string_view harness,
                                                std::string_view session_id, std::string_view path_hash) {
  auto st = prepare_backups(conn, "WHERE harness = ?1 AND session_id = ?2 AND path_hash = ?3 ORDER BY order_blob ASC",
                            {harness, session_id, path_hash});
  if (!st) return tl::unexpected(st.error());
  return collect_backups(*st);
}

// Rows without an op_id are passed over even when they are newer: with orders 5 and 7 made by
// operations and 9 by none, the row with 7 is returned.
Result<BackupRow> latest_backup_op(Connection& conn, std::string_view harness, std::string_view session_id) {
  auto st = prepare_backups(
      conn, "WHERE harness = ?1 AND session_id = ?2 AND op_id IS NOT NULL ORDER BY order_blob DESC LIMIT 1",
      {harness, session_id});
  if (!st) return tl::unexpected(st.error());
  auto rows = collect_backups(*st);
  if (!rows) return tl::unexpected(rows.error());
  if (rows->empty()) return tl::unexpected(SqliteError::no_rows());
  return std::move(rows->front());
}

Result<std::vector<BackupRow>> backups_for_op(Connection& conn, std::string_view harness,
                                              std::string_view session_id, std::string_view op_id) {
  auto st = prepare_backups(
      conn, "WHERE harness = ?1 AND session_id = ?2 AND op_id = ?3 ORDER BY file_path ASC, order_blob ASC",
      {harness, session_id, op_id});
  if (!st) return tl::unexpected(st.error());
  return collect_backups(*st);
}

// The subquery finds the files, the outer query all their backups in the session. If operation A
// saved file X and B later saved X and Y, asking for B returns A's row for X as well, while asking
// for A leaves Y out.
Result<std::vector<BackupRow>> backups_of_op_files(Connection& conn, std::string_view harness,
                                                   std::string_view session_id, std::string_view op_id) {
  auto st = prepare_backups(conn,
                            "WHERE harness = ?1 AND session_id = ?2 AND path_hash IN (SELECT path_hash FROM backups "
                            "WHERE harness = ?1 AND session_id = ?2 AND op_id = ?3) ORDER BY path_hash ASC, "
                            "order_blob ASC",
                            {harness, session_id, op_id});
  if (!st) return tl::unexpected(st.error());
  return collect_backups(*st);
}

}  // namespace qor::db
