// What undo would do, and a file's history, without changing anything: the same sources as undo
// (the database merged with memory, else memory, else disk), read but never loaded into memory.
#include <fmt/format.h>

#include <map>

#include "backup/files.h"
#include "backup/store.h"
#include "storage/path_hash.h"

namespace qor::backup {
namespace fs = std::filesystem;

namespace {

std::string file_subject(std::string_view session_id, const fs::path& key) {
  return fmt::format("{} path {}", session_id, path_text(key));
}

// The order and operation of a file's newest backup.
struct Newest {
  Order order = 0;
  std::optional<std::string> op_id;
};
using NewestByFile = std::map<std::string, Newest>;  // by the key's native text

// Keeps the newer of what `view` holds for `key` and (order, op).
void consider(NewestByFile& view, const std::string& key, Order order, const std::optional<std::string>& op_id) {
  auto [it, fresh] = view.try_emplace(key, Newest{order, op_id});
  if (!fresh && order > it->second.order) it->second = Newest{order, op_id};
}

}  // namespace

tl::expected<fs::path, error::QorError> BackupStore::preview_file(std::string_view session_id, const fs::path& path,
                                                                  std::string_view shown) const {
  const fs::path key = normalize_backup_key(history_path(session_id, path));
  DbMiss miss = DbMiss::Unavailable;
  std::string failure;
  if (auto dh = db_and_harness()) {
    if (auto conn = dh->first->lock(); !conn) {
      miss = DbMiss::Failed;
      failure = conn.error();
    } else if (auto rows = db::backups_for_path(conn->conn(), dh->second, session_id, storage::path_hash_of(key));
               !rows) {
      miss = DbMiss::Failed;
      failure = rows.error().message;
    } else if (!rows->empty()) {
      return key;
    } else {
      miss = DbMiss::Empty;
    }
  }
  log_db_fallback("backup preview", file_subject(session_id, key), miss, failure);
  if (const auto* list = entries_for(session_id, key); list && !list->empty()) return key;
  if (auto on_disk = disk_entry_summaries(session_id, key); on_disk && !on_disk->empty()) return key;
  return tl::unexpected(error::NoUndoHistory{std::string(shown)});
}

tl::expected<std::vector<fs::path>, error::QorError> BackupStore::preview_last_operation(
    std::string_view session_id) const {
  // The newest backup of every file as undo would see it after its loading step: the database's
  // files of the newest operation, or else every file on disk that memory holds nothing for, and
  // in both cases every file memory holds.
  OperationRows from_db;
  from_db.miss = DbMiss::Unavailable;
  if (auto dh = db_and_harness()) from_db = latest_operation_rows(*dh->first, dh->second, session_id);
  NewestByFile view;
  for (const auto& rows : from_db.files) consider(view, rows.front().file_path, rows.back().order, rows.back().op_id);
  const auto memory = entries_.find(std::string(session_id));
  if (from_db.miss) {
    view.clear();
    log_db_fallback("backup latest operation preview", session_id, *from_db.miss, from_db.failure);
    if (auto disk = disk_index_.find(std::string(session_id)); disk != disk_index_.end()) {
      for (const auto& [key, file] : disk->second) {
        if (const auto* list = entries_for(session_id, fs::path(key)); list && !list->empty()) continue;
        auto summaries = disk_entry_summaries(session_id, fs::path(key));
        if (summaries && !summaries->empty()) consider(view, key, summaries->back().order, summaries->back().op_id);
      }
    }
  }
  if (memory != entries_.end()) {
    for (const auto& [key, list] : memory->second) {
      if (!list.empty()) consider(view, key, list.back().order, list.back().op_id);
    }
  }

  const Newest* best = nullptr;
  for (const auto& [key, newest] : view) {
    if (newest.op_id && (!best || newest.order > best->order)) best = &newest;
  }
  if (!best) return tl::unexpected(error::NoUndoHistory{"operation"});
  std::vector<fs::path> paths;
  for (const auto& [key, newest] : view) {
    if (newest.op_id == best->op_id) paths.emplace_back(key);
  }
  std::sort(paths.begin(), paths.end());  // component by component
  return paths;
}

std::vector<BackupEntry> BackupStore::history(std::string_view session_id, const fs::path& key) const {
  DbLookup db = db_entries_for_path(session_id, key);
  const auto* memory = entries_for(session_id, key);
  if (db.kind == DbLookup::Kind::Found && !db.entries.empty()) {
    return memory ? merge_entry_lists(std::move(db.entries), *memory) : std::move(db.entries);
  }
  log_db_fallback("backup history", file_subject(session_id, key), db.miss(), db.failure);
  if (memory) return *memory;
  return load_disk_entries(session_id, key).value_or(std::vector<BackupEntry>{});
}

std::vector<BackupEntry> BackupStore::history_of_file(std::string_view session_id, const fs::path& path) const {
  return history(session_id, normalize_backup_key(history_path(session_id, path)));
}

}  // namespace qor::backup
