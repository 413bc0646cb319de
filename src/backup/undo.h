// Undo over the backup store: the values undo hands back and the file steps it is built from.
// The store's own undo operations (restore of one file, restore of the newest operation, the
// preview of both and a file's history) are members of BackupStore, in undo.cpp and preview.cpp.
//
// Where a session's backups are looked up: the `backups` table first, merged with memory
// (`merge_entry_lists`), then memory alone, then the files on disk; a database that is missing,
// empty or failing is logged and never fails an undo by itself.
//
// The free functions are stateless and touch only the file system.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "backup/entry.h"
#include "backup/node.h"
#include "backup/stored.h"
#include "db/state_db.h"
#include "support/error.h"

namespace qor::backup {

// The warning of an undo that overwrites a file which holds neither what its newest backup
// recorded nor what the system's own write left after it: someone else changed it since.
inline constexpr std::string_view kExternalChangeWarning = "file was modified externally since last backup";

// Why a lookup in the `backups` table gave nothing to work with.
enum class DbMiss {
  Empty,        // the database answered with no rows
  Unavailable,  // no database handle or no harness
  Failed,       // the lookup failed; the failure text goes with it
};

// What a `backups` lookup gave.
struct DbLookup {
  enum class Kind {
    Found,        // the database answered; `entries` may be empty
    Failed,       // it was there but the lookup failed; `failure` says why
    Unavailable,  // no database handle or no harness
  };
  Kind kind = Kind::Unavailable;
  std::vector<BackupEntry> entries;  // oldest first
  std::string failure;

  // Why the lookup gave nothing (an empty `Found` is `Empty`).
  DbMiss miss() const;
};

// Logs that a lookup of `what` ("backup", "backup preview"...) for `subject` (the session id, with
// " path {key}" for one file) goes on from memory and disk: info for an empty answer or no
// database, warning with the failure text for a failed lookup.
void log_db_fallback(std::string_view what, std::string_view subject, DbMiss miss, std::string_view failure);

// The `backups` rows of the session's newest operation: for every file it touched, the file's
// whole list (oldest first), since its newest backup may belong to a later change. A failure ends
// the reading; the files read before it are handed over with it.
struct OperationRows {
  std::vector<std::vector<db::BackupRow>> files;  // each non-empty
  std::optional<DbMiss> miss;                     // set unless at least one file was read, without failure
  std::string failure;
};
OperationRows latest_operation_rows(db::StateDb& db, std::string_view harness, std::string_view session_id);

// The undo of one file: the entry put back (as it was before it left the store) and a warning.
struct FileRestore {
  BackupEntry entry;
  std::optional<std::string> warning;
};

struct RestoredFile {
  std::filesystem::path path;
  std::string backup_id;
};

// The undo of the newest operation: the files written back, in path order (deleted files are not
// listed), and one "{path}: {warning}" per file that warned.
struct OperationRestore {
  std::string op_id;
  std::vector<RestoredFile> restored;
  std::vector<std::string> warnings;
};

// The state of a file just before an undo writes to it, so that a failed undo can put it back.
using PriorState = Node;

// Writes one entry back at `path`: a file's bytes and mode, a symbolic link, or, for a tombstone,
// the removal of a file or link there (created directories are left alone).
tl::expected<void, StoredError> write_back_entry(const std::filesystem::path& path, const BackupEntry& entry);
// Writes `bytes` to `path` in place, creating missing parents and replacing a symbolic link there
// rather than writing through it, then sets `mode`'s permission bits.
tl::expected<void, StoredError> write_content_entry(const std::filesystem::path& path, std::string_view bytes,
                                                    std::optional<std::uint32_t> mode);
// Removes the directories a created file's creation made, deepest first; a directory that is not
// empty stays, and no error is reported.
void remove_created_dirs(const std::vector<std::filesystem::path>& dirs);
// The same, true when every directory is gone afterwards (one already gone counts as removed).
bool remove_created_dirs_strict(const std::vector<std::filesystem::path>& dirs);
// The state of `path` now; IoError when it cannot be read.
tl::expected<PriorState, error::QorError> capture_prior_state(const std::filesystem::path& path);
// Puts `path` back into `state`; true when it is back.
bool rollback_to_prior_state(const std::filesystem::path& path, const PriorState& state);

}  // namespace qor::backup
