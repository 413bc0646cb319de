// Stored backups as undo needs them: database rows turned back into complete entries (bytes from
// the slot files, permissions and link targets from meta.json), a symbolic link put back in
// place, and the one rule for a file's list when the database and memory disagree.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <tl/expected.hpp>

#include "backup/entry.h"
#include "db/state_db.h"

namespace qor::backup {

// A system I/O failure: its kind, and the text callers log ("No such file or directory (os error
// 2)", or a text of its own such as "path is a directory").
struct StoredError {
  std::error_code code;
  std::string message;
};

// The entries of `rows`, in their order. Fails on a non-tombstone row without a backup_path
// ("backup DB row {} has no backup_path") or with an unreadable slot file; a missing or broken
// meta.json only costs a row its mode, link target and created directories. A row whose entry
// (same order and id) is in `known`, the list memory holds for the file, is that entry: memory
// is authoritative for the process, and its slot need not be read again.
tl::expected<std::vector<BackupEntry>, StoredError> entries_from_rows(std::vector<db::BackupRow> rows,
                                                                      const std::vector<BackupEntry>* known = nullptr);

// Creates the symbolic link `path` -> `target`, replacing a file or link there and creating
// missing parent directories; refuses to replace anything else ("path is a directory").
tl::expected<void, StoredError> write_symlink_entry(const std::filesystem::path& path,
                                                       const std::filesystem::path& target);

// The list a file's undo works from when the database and memory both have one: every entry of
// either, each once (by order and id), oldest first, at most the newest 20. A database that lags behind (a failed insert,
// rows of an older run) can then neither hide the newest backup nor make undo pick an older one.
std::vector<BackupEntry> merge_entry_lists(std::vector<BackupEntry> from_db, const std::vector<BackupEntry>& in_memory);

}  // namespace qor::backup
