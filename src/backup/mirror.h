// The `backups` table of qor.db as the backup store writes it: one row per entry of a file's
// list, replaced whole with every write of the file. The files on disk stay authoritative; the
// table lets undo and history find entries with one query. Statements run one by one, each
// committing on its own, under the connection lock the caller holds.
#pragma once

#include <cstdint>
#include <string_view>

#include "db/sqlite.h"
#include "db/state_db.h"

namespace qor::backup {

// Deletes every row of one file in one session; the number deleted.
db::Result<std::int64_t> delete_path_rows(db::Connection& conn, std::string_view harness, std::string_view session_id,
                                          std::string_view path_hash);
// Deletes a row with the same file and order, then inserts `row`.
db::Result<void> insert_backup_row(db::Connection& conn, const db::BackupRow& row);

}  // namespace qor::backup
