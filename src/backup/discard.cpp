#include "backup/store.h"

namespace qor::backup {

void BackupStore::discard_backup(std::string_view session_id, std::string_view op_id) {
  auto session = entries_.find(std::string(session_id));
  if (session == entries_.end()) return;
  std::vector<std::string> keys;
  keys.reserve(session->second.size());
  for (const auto& [key, list] : session->second) keys.push_back(key);
  for (const auto& key : keys) {
    auto& list = session->second[key];
    // Only the newest run of the operation's entries: an older entry of the same operation below
    // another operation's entry belongs to a history that later edits built on.
    while (!list.empty() && list.back().op_id && *list.back().op_id == op_id) list.pop_back();
    if (list.empty()) {
      session->second.erase(key);
      delete_db_rows(session_id, std::filesystem::path(key));
    } else {
      persist_file_backups(session_id, std::filesystem::path(key), list);
    }
  }
  if (session->second.empty()) entries_.erase(session);
}

}  // namespace qor::backup
