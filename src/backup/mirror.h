// The `backups` table of qor.db as the backup store writes it: one row per entry of a file's
// list, replaced with every write of the file (rows already as they should be are kept). The files on disk stay authoritative; the
// table lets undo and history find entries with one query. The store writes the lists of the files
// one change (or one batch) touched in one transaction, under the connection lock.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "db/sqlite.h"
#include "db/state_db.h"

namespace qor::backup {

// Deletes every row of one file in one session; the number deleted.
db::Result<std::int64_t> delete_path_rows(db::Connection& conn, std::string_view harness, std::string_view session_id,
                                          std::string_view path_hash);
// The statements that replace files' rows, prepared once for the many files of a batch.
class RowReplacer {
 public:
  static db::Result<RowReplacer> prepare(db::Connection& conn);
  // Replaces the rows of one file in one session by `rows` (all of that file), in the caller's
  // transaction. A failed insert does not stop the others; the first failure is returned.
  db::Result<void> replace(std::string_view harness, std::string_view session_id, std::string_view path_hash,
                           const std::vector<db::BackupRow>& rows);

 private:
  RowReplacer(db::Statement existing, db::Statement remove, db::Statement remove_row, db::Statement insert)
      : existing_(std::move(existing)),
        remove_(std::move(remove)),
        remove_row_(std::move(remove_row)),
        insert_(std::move(insert)) {}
  // The table's rows of one file that can stay: the first `kept` rows of the list, in order (same
  // backup, slot and order), and the ids of the rows after them when the list is that much shorter.
  struct InPlace {
    std::size_t kept = 0;
    std::vector<std::int64_t> surplus;
  };
  // Nothing when the table holds anything else for the file, or could not be read.
  std::optional<InPlace> rows_in_place(const std::array<db::Param, 3>& file, const std::vector<db::BackupRow>& rows);
  db::Statement existing_;
  db::Statement remove_;
  db::Statement remove_row_;
  db::Statement insert_;
};

}  // namespace qor::backup
