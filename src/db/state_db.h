// The state database qor.db: one SQLite file in the storage root that keeps what the bridge
// remembers across runs and shares with other bridge processes of the same root (task records,
// compression savings, the backup mirror, harness and host key/value state).
//
// `open_state_db` creates the file's directory, opens it (WAL, foreign keys, busy timeout,
// synchronous NORMAL) and migrates it to schema version 1 in one BEGIN IMMEDIATE transaction. A
// database written by a newer program (version above 1) is refused and left untouched; callers
// then run without it ("JSON-only persistence").
//
// Threading: one connection is shared through a StateDbHandle (reference-counted). All use goes
// through `StateDb::lock`, which waits a bounded time for the connection; hold it for one
// statement or one short group of statements, never while waiting for other work.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "db/sqlite.h"
#include "db/wal_checkpointer.h"

namespace qor::db {

inline constexpr std::uint32_t kSchemaVersion = 1;

struct StateDbError {
  enum class Kind { Io, Sqlite, SchemaTooNew, Migration };
  Kind kind = Kind::Sqlite;
  std::string detail;             // system or SQLite text
  std::uint32_t found_version = 0;  // for SchemaTooNew

  // "database I/O error: {}", "sqlite error: {}",
  // "database schema version {} is newer than supported version {}",
  // "database migration 0->1 failed: {}".
  std::string message() const;
};

// Opens (creating and migrating when needed) the state database at `path`.
tl::expected<Connection, StateDbError> open_state_db(const std::filesystem::path& path);

// The stored version (0 for an empty table); a value that is no unsigned 32-bit integer is an error.
Result<std::uint32_t> current_schema_version(Connection& conn);

// One open connection behind a mutex. Waiting for it is bounded: a holder that never lets go
// yields an error for the waiter instead of a hang.
class StateDb {
 public:
  // Longer than the busy timeout, so a holder that waits on another process's write lock and then
  // finishes its statement is outlasted.
  static constexpr std::chrono::milliseconds kLockWait{10000};

  explicit StateDb(Connection conn) : conn_(std::move(conn)) {}

  class Guard {
   public:
    Connection& conn() { return *conn_; }
    Connection* operator->() { return conn_; }

   private:
    friend class StateDb;
    Guard(std::unique_lock<std::timed_mutex> lk, Connection* conn) : lk_(std::move(lk)), conn_(conn) {}
    std::unique_lock<std::timed_mutex> lk_;
    Connection* conn_;
  };

  // The connection for one use, or the text "timed out waiting for the database lock".
  tl::expected<Guard, std::string> lock(std::chrono::milliseconds wait = kLockWait);

  // Moves the log's fold-back into the database file (`path`, this connection's) off the
  // committing thread: a commit then never pays for a checkpoint (see WalCheckpointer).
  void checkpoint_in_background(const std::filesystem::path& path);
  WalCheckpointer* checkpointer() const { return checkpointer_.get(); }

 private:
  std::timed_mutex mu_;
  Connection conn_;
  std::unique_ptr<WalCheckpointer> checkpointer_;  // after conn_: gone before the connection closes
};

using StateDbHandle = std::shared_ptr<StateDb>;

// The database step of configure: opens `storage_root`/qor.db and wraps it for sharing. On any
// failure it logs the warning "failed to open qor.db at {}: {} — running with JSON-only
// persistence" and returns null; every user then runs from its own files.
StateDbHandle open_shared(const std::filesystem::path& storage_root);

// One selected `backups` row.
struct BackupRow {
  std::string backup_id;
  std::string harness;
  std::string session_id;
  std::string project_key;
  std::optional<std::string> op_id;
  unsigned __int128 order = 0;
  std::string file_path;
  std::string path_hash;
  std::optional<std::string> backup_path;
  std::string kind;
  std::string description;
  std::int64_t created_at = 0;
  bool is_tombstone = false;
};

// The 16-byte big-endian form of an order key, as stored in `order_blob`.
std::vector<std::uint8_t> encode_order(unsigned __int128 order);

// Maps the current row of a statement selecting the thirteen backup columns in table order.
Result<BackupRow> row_to_backup(const Statement& st);

// Every backup of one file in one session, oldest first.
Result<std::vector<BackupRow>> backups_for_path(Connection& conn, std::string_view harness,
                                                std::string_view session_id, std::string_view path_hash);
// The newest backup of the session that belongs to an operation; SqliteError::no_rows() when none.
Result<BackupRow> latest_backup_op(Connection& conn, std::string_view harness, std::string_view session_id);
// Every backup of one operation, by file path then order.
Result<std::vector<BackupRow>> backups_for_op(Connection& conn, std::string_view harness,
                                              std::string_view session_id, std::string_view op_id);
// Every backup of every file one operation touched, whatever operation made it: by path hash,
// then oldest first.
Result<std::vector<BackupRow>> backups_of_op_files(Connection& conn, std::string_view harness,
                                                   std::string_view session_id, std::string_view op_id);

}  // namespace qor::db
