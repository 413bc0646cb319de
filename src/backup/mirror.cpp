/*
 * Keeps the table's copy of the entry lists in step with the store. mirror_rows turns a file's
 * list into rows and parks them in pending_rows_; flush_rows later takes them out and writes them
 * in one transaction. write_rows_beside writes on a second thread instead and holds the commit
 * back until the caller's own work has succeeded. Both go through replace_rows, where one
 * RowReplacer serves the files in turn. Deleting a file's rows flushes first, then clears its
 * directory on disk too.
 */
#include "backup/mirror.h"

#include <array>
#include <future>
#include <limits>
#include <optional>
#include <utility>
#include <system_error>

#include "backup/files.h"
#include "backup/store.h"
#include "storage/path_hash.h"
#include "support/log.h"

namespace qor::backup {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFileDelete = "DELETE FROM backups WHERE harness = ?1 AND session_id = ?2 AND path_hash = ?3";
// rows_in_place compares by position, so the rows have to come back in list order; id settles
// equal order blobs.
constexpr std::string_view kFileRows =
    "SELECT id, backup_id, backup_path, order_blob FROM backups WHERE harness = ?1 AND session_id = ?2 AND "
    "path_hash = ?3 ORDER BY order_blob, id";
constexpr std::string_view kRowDelete = "DELETE FROM backups WHERE id = ?1";
constexpr std::string_view kInsert =
    "INSERT INTO backups (\n"
    "            backup_id, harness, session_id, project_key, op_id, order_blob, file_path,\n"
    "            path_hash, backup_path, kind, description, created_at, is_tombstone\n"
    "         ) VALUES (\n"
    "            ?1, ?2, ?3, ?4, ?5, ?6, ?7,\n"
    "            ?8, ?9, ?10, ?11, ?12, ?13\n"
    "         )";

db::BackupRow make_row(const BackupEntry& e, std::size_t position, std::string_view harness,
                       std::string_view session_id, std::string_view project_key, const std::string& file_path,
                       const std::string& hash, const fs::path& file_dir) {
  db::BackupRow row;
  row.backup_id = e.backup_id;
  row.harness = std::string(harness);
  row.session_id = std::string(session_id);
  row.project_key = std::string(project_key);
  row.op_id = e.op_id;
  row.order = e.order;
  row.file_path = file_path;
  row.path_hash = hash;
  const bool tombstone = e.kind == BackupKind::Tombstone;
  // The entry at position 2 points at "2.bak", while a tombstone points at meta.json whatever its
  // position. As the slot is part of the path, an entry that moves to another slot no longer
  // matches its old row in rows_in_place.
  row.backup_path = path_text(tombstone ? file_dir / "meta.json" : file_dir / (std::to_string(position) + ".bak"));
  row.kind = std::string(kind_name(e.kind));
  row.description = e.description;
  // The column is signed: a timestamp above 2^63-1 is clamped to that value, where a plain cast
  // would turn it negative.
  constexpr std::uint64_t kMax = std::numeric_limits<std::int64_t>::max();
  row.created_at = static_cast<std::int64_t>(e.timestamp > kMax ? kMax : e.timestamp);
  row.is_tombstone = tombstone;
  return row;
}

}  // namespace

db::Result<std::int64_t> delete_path_rows(db::Connection& conn, std::string_view harness, std::string_view session_id,
                                          std::string_view path_hash) {
  return conn.execute(kFileDelete, {harness, session_id, path_hash});
}

// The first statement that fails to prepare ends it with its error. The statements belong to
// `conn`, so the result must not be used after that connection is closed.
db::Result<RowReplacer> RowReplacer::prepare(db::Connection& conn) {
  auto existing = conn.prepare(kFileRows);
  if (!existing) return tl::unexpected(existing.error());
  auto remove = conn.prepare(kFileDelete);
  if (!remove) return tl::unexpected(remove.error());
  auto remove_row = conn.prepare(kRowDelete);
  if (!remove_row) return tl::unexpected(remove_row.error());
  auto insert = conn.prepare(kInsert);
  if (!insert) return tl::unexpected(insert.error());
  return RowReplacer(std::move(*existing), std::move(*remove), std::move(*remove_row), std::move(*insert));
}

// Walks the table's rows and the wanted list side by side. Table A, B, C against list A, B gives
// kept 2 and C as surplus; table A, B against list A, B, D gives kept 2 and no surplus, leaving D
// to be inserted. An empty table gives kept 0, which is still a result and spares the caller the
// delete.
std::optional<RowReplacer::InPlace> RowReplacer::rows_in_place(const std::array<db::Param, 3>& file,
                                                               const std::vector<db::BackupRow>& rows) {
  std::optional<InPlace> out;
  if (!existing_.bind_all(file)) return out;
  InPlace found;
  for (;;) {
    auto stepped = existing_.step();
    if (!stepped || !*stepped) {
      // Only a clean end of the rows publishes what was found; a failed step leaves the result
      // empty, so a half-read table is never taken for a match.
      if (stepped) out = std::move(found);
      break;
    }
    auto row = existing_.row<std::int64_t, std::optional<std::string>, std::optional<std::string>,
                             std::vector<std::uint8_t>>();
    if (!row) break;
    const auto& [rowid, id, path, order] = *row;
    // The whole list is matched, so what follows is surplus. With an empty list that is every row
    // of the file.
    if (found.kept == rows.size()) {
      found.surplus.push_back(rowid);
      continue;
    }
    const db::BackupRow& want = rows[found.kept];
    // These three columns alone decide; a row that agrees in them stays with its other columns as
    // they are. One mismatch discards the partial match too, and replace starts over.
    if (id != want.backup_id || path != want.backup_path || order != db::encode_order(want.order)) break;
    ++found.kept;
  }
  (void)existing_.reset();
  return out;
}

db::Result<void> RowReplacer::replace(std::string_view harness, std::string_view session_id,
                                      std::string_view path_hash, const std::vector<db::BackupRow>& rows) {
  const std::array<db::Param, 3> file{harness, session_id, path_hash};
  // A file backed up again, or undone, mostly keeps its older rows as they are: those stay, and
  // only the rows after them are written or deleted, sparing a delete and an insert per older row
  // in every index.
  std::optional<InPlace> in_place = rows_in_place(file, rows);
  if (in_place) {
    for (const std::int64_t rowid : in_place->surplus) {
      const std::array<db::Param, 1> one{rowid};
      if (auto del = remove_row_.run(one); !del) {
        // Dropping the match sends the file down the full delete below, which also removes the
        // rows counted as kept; all of the list is then inserted again.
        in_place.reset();
        break;
      }
    }
  }
  if (!in_place) {
    if (auto del = remove_.run(file); !del) return tl::unexpected(del.error());
  }
  // With 2 of 3 rows kept, only index 2 is inserted; after a full delete the loop starts at 0.
  const std::size_t kept = in_place ? in_place->kept : 0;
  std::optional<db::SqliteError> first_failure;
  for (std::size_t i = kept; i < rows.size(); ++i) {
    const db::BackupRow& row = rows[i];
    const auto order = db::encode_order(row.order);
    const db::Param op = row.op_id ? db::Param(std::string_view(*row.op_id)) : db::Param(nullptr);
    const db::Param path = row.backup_path ? db::Param(std::string_view(*row.backup_path)) : db::Param(nullptr);
    const std::array<db::Param, 13> params{row.backup_id,   row.harness, row.session_id, row.project_key,
                                           op,              db::Blob{order}, row.file_path, row.path_hash,
                                           path,            row.kind,    row.description, row.created_at,
                                           std::int64_t(row.is_tombstone ? 1 : 0)};
    // The other rows are still written, as each was when it committed on its own.
    if (auto ins = insert_.run(params); !ins && !first_failure) first_failure = ins.error();
  }
  if (first_failure) return tl::unexpected(std::move(*first_failure));
  return {};
}

std::optional<BackupStore::PendingRows> BackupStore::rows_of(std::string_view session_id, const fs::path& key,
                                                            const std::vector<BackupEntry>& list,
                                                            const fs::path& file_dir) const {
  // One local copy, so that the checks and the rows built below see the same settings even if a
  // setter runs in between.
  const Settings s = settings();
  // Having no database is an ordinary state and stays silent; a missing harness or project key is
  // logged.
  if (!s.db) return std::nullopt;
  std::string file_path = path_text(key);
  if (!s.harness) {
    log::warn(kLogTarget, "dual-write backup to DB skipped for {}: harness not configured", file_path);
    return std::nullopt;
  }
  if (!s.project_key) {
    log::warn(kLogTarget, "dual-write backup to DB skipped for {}: project key not configured", file_path);
    return std::nullopt;
  }
  PendingRows pending{std::string(session_id), std::move(file_path), {}, {}};
  // Hashes the member, because the local string was moved from on the line above.
  pending.hash = storage::path_hash(pending.file_path);
  for (std::size_t i = 0; i < list.size(); ++i) {
    pending.rows.push_back(
        make_row(list[i], i, *s.harness, session_id, *s.project_key, pending.file_path, pending.hash, file_dir));
  }
  return pending;
}

void BackupStore::mirror_rows(std::string_view session_id, const fs::path& key, const std::vector<BackupEntry>& list,
                              const fs::path& file_dir) const {
  if (auto pending = rows_of(session_id, key, list, file_dir)) {
    // A later list for the same session and file replaces the parked one, so a batch writes only
    // the last. The key copies its strings before the assignment moves the record.
    pending_rows_[{pending->session_id, pending->file_path}] = std::move(*pending);
  }
}

void BackupStore::flush_rows() const {
  // Both members are emptied before any work. Rows that cannot be written below are therefore
  // dropped, not tried again at the next flush.
  auto pending = std::exchange(pending_rows_, {});
  auto touches = std::exchange(pending_touches_, {});
  for (const auto& session_id : touches) {
    auto dir_s = session_dir(session_id);
    auto seen = last_access_.find(session_id);
    // Session markers need no database, so they are written before the checks that can return
    // early.
    if (dir_s && seen != last_access_.end() && files::create_session_dir(*dir_s)) {
      files::write_session_marker(*dir_s, session_id, seen->second);
    }
  }
  if (pending.empty()) return;
  const Settings s = settings();
  if (!s.db || !s.harness) return;
  // Declared before the transaction, so the transaction ends first, while the connection is still
  // locked.
  auto conn = s.db->lock();
  if (!conn) {
    log::warn(kLogTarget, "dual-write backup to DB failed for {} file(s): {}", pending.size(), conn.error());
    return;
  }
  // One transaction, so that a batch of many files commits once; a failed statement is logged and
  // the rest still written, as each file's rows were when they were written one at a time.
  auto transaction = db::Transaction::begin(conn->conn(), db::Transaction::Mode::Immediate);
  if (!transaction) log::warn(kLogTarget, "backup DB transaction could not begin: {}", transaction.error().message);
  replace_rows(conn->conn(), *s.harness, pending);
  if (transaction) commit_rows(*transaction);
}

// Runs `meanwhile` on the calling thread while a task fills `pending` and writes its rows. True
// means the rows went to a commit; on false nothing was committed here. `meanwhile` must not touch
// `pending`, nor need the connection: the task keeps it locked until the decision, which comes
// only after `meanwhile` returns.
bool BackupStore::write_rows_beside(PendingRowMap& pending, const std::function<void(PendingRowMap&)>& add_rows,
                                    const std::function<bool()>& meanwhile) const {
  const Settings s = settings();
  if (!s.db || !s.harness) {
    meanwhile();
    return false;
  }
  std::promise<bool> decision;
  std::future<bool> decided = decision.get_future();
  std::future<bool> written;
  try {
    // The task borrows locals of this frame by reference, so each way out after the start has to
    // wait for it.
    written = std::async(std::launch::async, [&s, &pending, &add_rows, &decided] {
      add_rows(pending);
      if (pending.empty()) return false;
      // Without the connection or a transaction the caller's own road writes the rows (and says
      // why it could not).
      auto conn = s.db->lock();
      if (!conn) return false;
      auto transaction = db::Transaction::begin(conn->conn(), db::Transaction::Mode::Immediate);
      if (!transaction) return false;
      replace_rows(conn->conn(), *s.harness, pending);
      // The rows name files the caller is still writing: they are kept only once those are all
      // in place, so that a kill never leaves a row before its backup. Rolled back otherwise.
      if (!decided.get()) return false;
      commit_rows(*transaction);
      return true;
    });
  } catch (const std::system_error&) {
    // No thread could be started. The rows are still collected, so that the caller can write them
    // itself.
    add_rows(pending);
    meanwhile();
    return false;
  }
  bool keep = false;
  try {
    keep = meanwhile();
  } catch (...) {
    // The decision has to come before the wait, or the task could block on it forever. wait() is
    // used, not get(), so that an exception from the task cannot take the place of the one being
    // rethrown.
    decision.set_value(false);
    written.wait();
    throw;
  }
  decision.set_value(keep);
  // Blocks until the task has committed or rolled back, and passes on an exception it threw.
  return written.get();
}

void BackupStore::replace_rows(db::Connection& conn, const std::string& harness, const PendingRowMap& pending) {
  auto replacer = RowReplacer::prepare(conn);
  if (!replacer) {
    log::warn(kLogTarget, "dual-write backup to DB failed: {}", replacer.error().message);
    return;
  }
  for (const auto& [key, file] : pending) {
    // A failure concerns one file only; the loop goes on to the next.
    if (auto done = replacer->replace(harness, file.session_id, file.hash, file.rows); !done) {
      log::warn(kLogTarget, "dual-write backup to DB failed for {}: {}", file.file_path, done.error().message);
    }
  }
}

void BackupStore::commit_rows(db::Transaction& transaction) {
  if (auto done = transaction.commit(); !done) {
    log::warn(kLogTarget, "backup DB transaction failed to commit: {}", done.error().message);
  }
}

std::optional<std::pair<db::StateDbHandle, std::string>> BackupStore::db_and_harness() const {
  // A read of the database must see what an open batch still holds back.
  if (!pending_rows_.empty() || !pending_dirs_.empty()) flush_batch();
  const Settings s = settings();
  if (!s.db || !s.harness) return std::nullopt;
  return std::make_pair(s.db, *s.harness);
}

void BackupStore::delete_db_rows(std::string_view session_id, const fs::path& path) {
  // What a batch holds back goes first, so that nothing of this file's comes back after it.
  flush_batch();
  const std::string file_path = path_text(path);
  if (auto dh = db_and_harness()) {
    // `conn` lives to the end of the whole if/else, so the lock covers the delete and is released
    // before the directories are removed.
    if (auto conn = dh->first->lock(); !conn) {
      log::warn(kLogTarget, "delete backup DB rows failed for {}: {}", file_path, conn.error());
    } else if (auto del = delete_path_rows(conn->conn(), dh->second, session_id, storage::path_hash(file_path)); !del) {
      log::warn(kLogTarget, "delete backup DB rows failed for {}: {}", file_path, del.error().message);
    }
  }
  std::error_code ec;
  bool indexed = false;
  if (auto session = disk_index_.find(std::string(session_id)); session != disk_index_.end()) {
    if (auto file = session->second.find(path.native()); file != session->second.end()) {
      // The directory goes even when the row delete failed or no database is set; its own errors
      // are ignored.
      fs::remove_all(file->second.dir, ec);
      session->second.erase(file);
      indexed = true;
    }
    // A session without files leaves the index, as it does when the namespace is opened.
    if (session->second.empty()) disk_index_.erase(session);
  }
  if (!indexed) {
    if (auto dir_s = session_dir(session_id)) {
      // A file unknown to the index may still have a directory, whose name follows from the path's
      // hash. symlink_status looks at the name itself, so even a dangling link there is found and
      // removed.
      const fs::path dir = *dir_s / storage::path_hash_of(path);
      if (fs::exists(fs::symlink_status(dir, ec))) fs::remove_all(dir, ec);
    }
  }
}

}  // namespace qor::backup
