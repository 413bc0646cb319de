// What the system's own last write left in a file after its newest backup (an edit's, or what undo
// wrote back): the backup's id and the BLAKE3 digest of the bytes, in memory and in <file's backup
// directory>/own_write (the id, a line feed, the digest, a line feed). A file changed only by the
// system's own tools is then not reported as changed externally when its edit is undone, also
// after a restart.
#include <optional>
#include <string>

#include "backup/files.h"
#include "backup/store.h"
#include "storage/path_hash.h"
#include "support/blake3.h"
#include "support/data_parallel.h"
#include "support/fs_atomic.h"

namespace qor::backup {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kOwnWriteFile = "own_write";

std::optional<std::pair<std::string, std::string>> parse_own_write(std::string_view text) {
  const auto first = text.find('\n');
  if (first == std::string_view::npos || first == 0) return std::nullopt;
  std::string_view digest = text.substr(first + 1);
  if (digest.size() < 2 || digest.back() != '\n') return std::nullopt;
  digest.remove_suffix(1);
  if (digest.find('\n') != std::string_view::npos) return std::nullopt;
  return std::make_pair(std::string(text.substr(0, first)), std::string(digest));
}

}  // namespace

void BackupStore::note_own_write(std::string_view session_id, const fs::path& path, std::string_view bytes) {
  const fs::path key = normalize_backup_key(path);
  const auto* list = entries_for(session_id, key);
  if (!list || list->empty()) return;
  record_own_write(session_id, key, hash::blake3_hex(bytes));
}

void BackupStore::note_own_writes(std::string_view session_id,
                                  const std::vector<std::pair<fs::path, std::string_view>>& writes) {
  // The keys and digests, the costly part, side by side; the records in order.
  std::vector<std::pair<fs::path, std::string>> noted(writes.size());
  KeyMemo keys;
  data_parallel::for_each_index(writes.size(), [&](std::size_t i) {
    noted[i] = {keys.key_of(writes[i].first), hash::blake3_hex(writes[i].second)};
  });
  for (auto& [key, digest] : noted) {
    const auto* list = entries_for(session_id, key);
    if (list && !list->empty()) record_own_write(session_id, key, std::move(digest));
  }
}

void BackupStore::record_own_write(std::string_view session_id, const fs::path& key, std::string digest) {
  const auto* list = entries_for(session_id, key);
  own_writes_[std::string(session_id)][key.native()] = OwnWrite{list->back().backup_id, std::move(digest)};
  if (batch_depth_ > 0) {
    pending_own_writes_[std::string(session_id)].insert(key.native());
    return;
  }
  write_own_writes(session_id, {key.native()});
}

void BackupStore::note_restored(std::string_view session_id, const fs::path& key, const BackupEntry& restored) {
  // A link holds no bytes of its own; a tombstone's undo leaves nothing there.
  if (restored.kind != BackupKind::Content) return;
  const auto* list = entries_for(session_id, key);
  if (list && !list->empty()) record_own_write(session_id, key, hash::blake3_hex(restored.content));
}

void BackupStore::write_own_writes(std::string_view session_id, const std::vector<std::string>& keys) const {
  const auto dir_s = session_dir(session_id);
  const auto session = own_writes_.find(std::string(session_id));
  if (!dir_s || session == own_writes_.end()) return;
  data_parallel::for_each_index(keys.size(), [&](std::size_t i) {
    const auto noted = session->second.find(keys[i]);
    if (noted == session->second.end()) return;
    // Only beside a directory the backups already have: a record never makes one.
    const fs::path dir = *dir_s / storage::path_hash_of(fs::path(keys[i]));
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return;
    // A torn or missing record only costs the warning it exists to spare.
    files::overwrite_private(dir / kOwnWriteFile, noted->second.backup_id + "\n" + noted->second.digest + "\n");
  });
}

void BackupStore::forget_own_write(std::string_view session_id, const fs::path& key) {
  if (auto session = own_writes_.find(std::string(session_id)); session != own_writes_.end()) {
    session->second.erase(key.native());
  }
  // Backup ids are counted on from the highest on disk after a restart: a record naming one undo
  // took away could match a later backup's.
  if (auto dir_s = session_dir(session_id)) {
    std::error_code ec;
    fs::remove(*dir_s / storage::path_hash_of(key) / kOwnWriteFile, ec);
  }
}

bool BackupStore::holds_own_write(std::string_view session_id, const fs::path& key, std::string_view bytes) const {
  const auto* list = entries_for(session_id, key);
  if (!list || list->empty()) return false;
  const std::string& newest = list->back().backup_id;
  std::optional<std::pair<std::string, std::string>> noted;
  if (auto session = own_writes_.find(std::string(session_id)); session != own_writes_.end()) {
    if (auto it = session->second.find(key.native()); it != session->second.end()) {
      noted.emplace(it->second.backup_id, it->second.digest);
    }
  }
  if (!noted) {
    // After a restart memory holds none: the record beside the backups.
    if (auto dir_s = session_dir(session_id)) {
      if (auto text = fs_atomic::read_file(*dir_s / storage::path_hash_of(key) / kOwnWriteFile))
        noted = parse_own_write(*text);
    }
  }
  return noted && noted->first == newest && noted->second == hash::blake3_hex(bytes);
}

}  // namespace qor::backup
