/*
 * Takes the backups and keeps each file's list of them in memory. A backup starts as a capture,
 * which reads the file without touching the store; add_capture then gives it an id, and
 * append_entry puts it at the end of its list and has the whole list persisted. Tombstones skip
 * the capture but join the same path at append_entry. Lists are found by session and normalized
 * key, so callers must turn a path into its key first. A file's list is loaded from disk before an
 * id is drawn, because loading can raise the id counter.
 */
#include "backup/store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <system_error>
#include <unordered_set>

#include "backup/files.h"
#include "backup/node.h"
#include "support/data_parallel.h"
#include "support/fs_atomic.h"
#include "support/paths.h"
#include "support/wall_clock.h"

namespace qor::backup {
namespace fs = std::filesystem;

namespace {

using files::os_error_text;
using files::unix_seconds;

}  // namespace

// Returns a copy made under the shared lock, so a caller can go on using the handle and names
// after the lock is released, even while another thread changes the settings.
BackupStore::Settings BackupStore::settings() const {
  std::shared_lock lock(settings_mu_);
  return settings_;
}

fs::path BackupStore::normalize_backup_key(const fs::path& path) {
  fs::path abs = path;
  // An empty or relative path is taken from the current directory, or from "." when that directory
  // cannot be read.
  if (path.native().empty() || path.native().front() != '/') {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    abs = (ec ? fs::path(".") : cwd) / path;
  }
  struct stat st;
  // A path that cannot be examined still needs a key: a tombstone is recorded before its file
  // exists.
  if (::lstat(abs.c_str(), &st) != 0) return paths::canonical_or_resolved_ancestor_joined(abs);
  if (S_ISLNK(st.st_mode)) {
    // Only the parent is resolved. Resolving the whole path would follow the link and file its
    // backup under the target's key.
    const fs::path parent = abs.parent_path();
    if (parent.empty() || parent == abs) return paths::normalize_lexically(abs);
    return paths::normalize_lexically(paths::canonical_or_resolved_ancestor_joined(parent) / abs.filename());
  }
  std::error_code ec;
  fs::path resolved = fs::canonical(abs, ec);
  if (ec) return paths::canonical_or_resolved_ancestor_joined(abs);
  return paths::normalize_lexically(resolved);
}

fs::path BackupStore::KeyMemo::key_of(const fs::path& path) {
  // The memo is for absolute paths; what a relative one means depends on the current directory.
  if (path.native().empty() || path.native().front() != '/') return normalize_backup_key(path);
  struct stat st;
  const fs::path name = path.filename();
  // Joining a resolved directory with the last name gives the right key only when that name is a
  // real entry and not a link. With /a/l linking to /b, the regular file /a/l/f gets the key /b/f;
  // the cases listed here take the full route instead.
  if (name.empty() || name == "." || name == ".." || ::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode) ||
      S_ISDIR(st.st_mode)) {
    return normalize_backup_key(path);
  }
  std::string parent = path.parent_path().native();
  {
    // The lock covers the lookup but not the resolving below, so threads do not wait on each
    // other's file system calls. Two of them may resolve the same directory; emplace then keeps
    // the first result.
    std::lock_guard lock(mu_);
    if (auto known = dirs_.find(parent); known != dirs_.end()) return known->second / name;
  }
  std::error_code ec;
  fs::path resolved = fs::canonical(parent, ec);
  if (ec) return normalize_backup_key(path);
  // Built before the emplace below, which moves `resolved` away.
  fs::path key = resolved / name;
  std::lock_guard lock(mu_);
  dirs_.emplace(std::move(parent), std::move(resolved));
  return key;
}

fs::path BackupStore::history_path(std::string_view session_id, const fs::path& path) const {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  const fs::path key = normalize_backup_key(path);
  // The link's own backups are looked for in memory, then in the disk index, and last in the
  // database, the costliest of the three.
  if (const auto* list = entries_for(session_id, key); list && !list->empty()) return path;
  if (const DiskFile* on_disk = disk_file(session_id, key); on_disk && on_disk->count > 0) return path;
  if (DbLookup db = db_entries_for_path(session_id, key); db.kind == DbLookup::Kind::Found && !db.entries.empty()) {
    return path;
  }
  std::error_code ec;
  fs::path target = fs::canonical(path, ec);
  // A link whose target cannot be resolved, such as a dangling one, stands for itself.
  return ec ? path : target;
}

// The pointer reaches into `entries_`. Adding other files leaves it valid, since unordered_map
// does not move its elements, but erasing this file or its session does not.
const std::vector<BackupEntry>* BackupStore::entries_for(std::string_view session_id, const fs::path& key) const {
  auto s = entries_.find(std::string(session_id));
  if (s == entries_.end()) return nullptr;
  auto f = s->second.find(key.native());
  return f == s->second.end() ? nullptr : &f->second;
}

std::vector<BackupEntry>* BackupStore::mutable_entries_for(std::string_view session_id, const fs::path& key) {
  return const_cast<std::vector<BackupEntry>*>(std::as_const(*this).entries_for(session_id, key));
}

void BackupStore::ensure_loaded(std::string_view session_id, const fs::path& key) {
  const auto* list = entries_for(session_id, key);
  // An empty list counts as none, so it is also replaced by what is on disk.
  if (!list || list->empty()) hydrate_from_disk(session_id, key);
}

bool BackupStore::hydrate_from_disk(std::string_view session_id, const fs::path& key) {
  auto loaded = load_disk_entries(session_id, key);
  if (!loaded || loaded->empty()) return false;
  // Must come before the move below, which empties the loaded list.
  raise_next_id(*loaded);
  entries_[std::string(session_id)][key.native()] = std::move(*loaded);
  return true;
}

void BackupStore::raise_next_id(const std::vector<BackupEntry>& list) {
  std::optional<std::uint64_t> max_number;
  for (const auto& e : list) {
    if (auto n = parse_backup_number(e.backup_id); n && (!max_number || *n > *max_number)) max_number = *n;
  }
  // At the largest number, adding one would wrap to 0 and ids would start over, so the counter is
  // left alone.
  if (!max_number || *max_number == std::numeric_limits<std::uint64_t>::max()) return;
  std::uint64_t cur = next_id_.load();
  // With 7 the highest number in the list and the counter at 5, the counter becomes 8; at 9 it
  // stays. A failed exchange reloads `cur`, so the loop also ends once another thread has gone
  // past the maximum.
  while (cur <= *max_number && !next_id_.compare_exchange_weak(cur, *max_number + 1)) {
  }
}

void BackupStore::append_entry(std::string_view session_id, const fs::path& key, BackupEntry entry) {
  auto& list = entries_[std::string(session_id)][key.native()];
  // Makes room for one more: a full list of 20 loses its oldest entry, and one of 23 loses four,
  // leaving 19 before the push.
  if (list.size() >= kMaxBackupsPerFile) list.erase(list.begin(), list.begin() + (list.size() - kMaxBackupsPerFile + 1));
  list.push_back(std::move(entry));
  // Handed over by reference: a copy would duplicate up to 20 whole files per backup.
  persist_file_backups(session_id, key, list);
  touch_session(session_id);
}

namespace {

// What a backup of the file at `path` holds, read from the file alone: safe from any thread.
struct Capture {
  fs::path key;
  // The entry has its kind, bytes or link target, and mode; id, order, time, description and
  // operation are filled in by add_capture.
  tl::expected<BackupEntry, error::QorError> entry;
};

Capture capture(const fs::path& path, BackupStore::KeyMemo& keys) {
  Capture out{keys.key_of(path), BackupEntry{}};
  const std::string shown = path.string();
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      out.entry = tl::unexpected<error::QorError>(error::FileNotFound{shown});
    } else {
      out.entry = tl::unexpected<error::QorError>(error::IoError{shown, os_error_text(errno)});
    }
    return out;
  }
  // Refers to the value inside `out.entry`. Assigning an error there destroys that value, so each
  // failing branch returns at once.
  BackupEntry& entry = *out.entry;
  if (S_ISREG(st.st_mode)) {
    auto bytes = fs_atomic::read_file(path);
    if (!bytes) {
      out.entry = tl::unexpected<error::QorError>(error::IoError{shown, os_error_text(bytes.error().value())});
      return out;
    }
    entry.kind = BackupKind::Content;
    entry.content = std::move(*bytes);
  } else if (S_ISLNK(st.st_mode)) {
    auto target = read_link_target(path);
    if (!target) {
      out.entry = tl::unexpected<error::QorError>(error::IoError{shown, target.error().message});
      return out;
    }
    entry.kind = BackupKind::Symlink;
    entry.link_target = std::move(*target);
  } else {
    out.entry = tl::unexpected<error::QorError>(
        error::InvalidRequest{"backup: '" + shown + "' is not a regular file or symlink"});
    return out;
  }
  entry.mode = static_cast<std::uint32_t>(st.st_mode);
  return out;
}

}  // namespace

tl::expected<std::string, error::QorError> BackupStore::add_capture(std::string_view session_id, const fs::path& key,
                                                                    tl::expected<BackupEntry, error::QorError> captured,
                                                                    std::string_view description,
                                                                    std::optional<std::string> op_id) {
  // Loading first matters twice: the id drawn next is then above those on disk, and the list
  // persisted later includes the older entries instead of replacing them.
  ensure_loaded(session_id, key);
  const std::uint64_t n = next_id_.fetch_add(1);  // used up even when the snapshot fails
  if (!captured) return tl::unexpected(std::move(captured.error()));
  BackupEntry& entry = *captured;
  entry.order = make_order(wall_clock::unix_nanos(), n);
  entry.backup_id = "backup-" + std::to_string(n);
  entry.timestamp = unix_seconds();
  entry.description = std::string(description);
  entry.op_id = std::move(op_id);
  // Copied now because the entry is moved into the list before the id is returned.
  std::string id = entry.backup_id;
  append_entry(session_id, key, std::move(entry));
  return id;
}

tl::expected<std::string, error::QorError> BackupStore::snapshot(std::string_view session_id, const fs::path& path,
                                                                 std::string_view description,
                                                                 std::optional<std::string> op_id) {
  KeyMemo keys;
  Capture c = capture(path, keys);
  return add_capture(session_id, c.key, std::move(c.entry), description, std::move(op_id));
}

tl::expected<std::vector<std::string>, error::QorError> BackupStore::snapshot_all(
    std::string_view session_id, const std::vector<fs::path>& paths, std::string_view description,
    const std::optional<std::string>& op_id, std::size_t* failed_at) {
  // One slot per path, sized up front, so each parallel call writes only its own slot and the
  // results keep the order of `paths`.
  std::vector<std::optional<Capture>> captured(paths.size());
  KeyMemo keys;
  data_parallel::for_each_index(paths.size(), [&](std::size_t i) { captured[i] = capture(paths[i], keys); });
  std::vector<std::string> ids;
  ids.reserve(paths.size());
  // One after another, since this part changes the store's lists, which are not locked. Ids
  // therefore follow the order of `paths`.
  for (auto& c : captured) {
    auto id = add_capture(session_id, c->key, std::move(c->entry), description, op_id);
    if (!id) {
      // One id is pushed per success, so the count is the failing index: after two successes it is
      // 2, the third path.
      if (failed_at) *failed_at = ids.size();
      return tl::unexpected(std::move(id.error()));
    }
    ids.push_back(std::move(*id));
  }
  return ids;
}

std::string BackupStore::record_tombstone(std::string_view session_id, std::string op_id, const fs::path& path,
                                          std::string_view description) {
  const fs::path key = normalize_backup_key(path);
  ensure_loaded(session_id, key);
  BackupEntry entry;
  const fs::path parent = path.parent_path();
  // Worked out now, while the directories the operation will create are still missing. A bare file
  // name has no parent to check, and the root is its own parent.
  if (!parent.empty() && parent != path) entry.created_dirs = missing_ancestors(parent);
  const std::uint64_t n = next_id_.fetch_add(1);
  entry.order = make_order(wall_clock::unix_nanos(), n);
  entry.backup_id = "backup-" + std::to_string(n);
  entry.timestamp = unix_seconds();
  entry.kind = BackupKind::Tombstone;
  entry.op_id = std::move(op_id);
  entry.description = std::string(description);
  std::string id = entry.backup_id;
  append_entry(session_id, key, std::move(entry));
  return id;
}

std::vector<fs::path> BackupStore::tracked_files(std::string_view session_id) const {
  std::unordered_set<std::string> seen;
  std::vector<fs::path> out;
  auto add = [&](const std::string& key) {
    // A file known both in memory and on disk is added once, by whichever map names it first.
    if (seen.insert(key).second) out.emplace_back(key);
  };
  if (auto s = entries_.find(std::string(session_id)); s != entries_.end()) {
    for (const auto& [key, list] : s->second) add(key);
  }
  if (auto s = disk_index_.find(std::string(session_id)); s != disk_index_.end()) {
    for (const auto& [key, file] : s->second) add(key);
  }
  return out;
}

}  // namespace qor::backup
