// Undo of one file and of a session's newest operation.
//
// A multi-file undo is all or nothing on disk: the whole plan (every file's backup and its current
// state) is built in memory before the first write, and a failing step puts back everything
// already changed. The store itself changes only once every file is done.
//
// Undoing a creation deletes the file. Whatever the file holds by then is first kept as a new
// backup of it (without an operation, so it never joins a later operation undo): the deletion of
// content written after the creation, by hand or by another tool, can itself be undone.
#include "backup/undo.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>

#include "backup/files.h"
#include "backup/store.h"
#include "storage/path_hash.h"
#include "support/data_parallel.h"
#include "support/fs_atomic.h"
#include "support/log.h"
#include "support/wall_clock.h"

namespace qor::backup {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSafetyDescription = "content kept before undo deleted the file";

// The hint in the text holds because the safety entry takes the tombstone's place as the file's
// newest backup, which is what the next undo restores.
std::string safety_warning(std::string_view backup_id) {
  return fmt::format("file was deleted by undo; its content is kept as {} (undo the file again to bring it back)",
                     backup_id);
}

error::QorError io_error(const fs::path& path, const StoredError& err) {
  return error::IoError{path_text(path), err.message};
}

StoredError is_a_directory(std::string text) { return {std::make_error_code(std::errc::is_a_directory), std::move(text)}; }

// Deletes the file or link a tombstone stands for; nothing there is fine, anything else is refused.
tl::expected<void, StoredError> remove_tombstoned(const fs::path& path) {
  struct stat st;
  // lstat, so that a link is judged and removed as itself and its target is left alone.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return tl::unexpected(os_failure(errno));
  }
  if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) return tl::unexpected(is_a_directory("tombstone target is a directory"));
  if (::unlink(path.c_str()) != 0) return tl::unexpected(os_failure(errno));
  return {};
}

// Each directory once, deepest first; equal depths keep their order.
std::vector<fs::path> deepest_first(std::vector<fs::path> dirs) {
  // Depth is the number of path components: "/a/b" has 3 and "/a/b/c" has 4. The child therefore
  // comes first, which rmdir needs because it removes only empty directories.
  auto depth = [](const fs::path& p) { return std::distance(p.begin(), p.end()); };
  std::stable_sort(dirs.begin(), dirs.end(), [&](const fs::path& a, const fs::path& b) { return depth(a) > depth(b); });
  dirs.erase(std::unique(dirs.begin(), dirs.end()), dirs.end());
  return dirs;
}

// The kinds whose content can be kept as a safety entry. Missing has nothing to keep, and
// remove_tombstoned refuses Other.
bool is_file_or_link(const Node& node) { return node.kind == Node::Kind::Regular || node.kind == Node::Kind::Symlink; }

}  // namespace

// --- File steps ---

tl::expected<void, StoredError> write_content_entry(const fs::path& path, std::string_view bytes,
                                                    std::optional<std::uint32_t> mode) {
  const fs::path parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return tl::unexpected(os_failure(ec));
  }
  struct stat st;
  // A link at `path` is removed first so that the bytes end up in a regular file there and not in
  // the link's target. When lstat itself fails, for instance because nothing is there yet, the
  // write goes ahead and reports its own errors.
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && ::unlink(path.c_str()) != 0) {
    return tl::unexpected(os_failure(errno));
  }
  if (auto written = write_file_in_place(path, bytes); !written) return written;
  // The mask keeps the permission, setuid, setgid and sticky bits and drops the file type: 0100644
  // becomes 0644. A failing chmod fails the step although the bytes are already written, so
  // callers that need the old state must roll back on this error too.
  if (mode && ::chmod(path.c_str(), static_cast<mode_t>(*mode & 07777)) != 0) return tl::unexpected(os_failure(errno));
  return {};
}

tl::expected<void, StoredError> write_back_entry(const fs::path& path, const BackupEntry& entry) {
  switch (entry.kind) {
    case BackupKind::Content: return write_content_entry(path, entry.content, entry.mode);
    case BackupKind::Symlink:
      // Checked before the disk is touched, so an entry without a target leaves the current file
      // as it is.
      if (!entry.link_target) {
        return tl::unexpected(
            StoredError{std::make_error_code(std::errc::invalid_argument), "symlink backup entry missing target"});
      }
      return write_symlink_entry(path, *entry.link_target);
    // This branch deletes without keeping the content. The undo paths below therefore handle
    // tombstones themselves and pass only content and link entries to this function.
    case BackupKind::Tombstone: break;
  }
  return remove_tombstoned(path);
}

void remove_created_dirs(const std::vector<fs::path>& dirs) {
  // The result is ignored on purpose of the contract: rmdir refuses a directory that still holds
  // something, so one that has gained other files simply stays.
  for (const auto& d : deepest_first(dirs)) ::rmdir(d.c_str());
}

bool remove_created_dirs_strict(const std::vector<fs::path>& dirs) {
  bool ok = true;
  for (const auto& d : deepest_first(dirs)) {
    // Used for rollback, where a directory left behind must be reported. One that is already gone
    // counts as removed, and a failure does not stop the loop, so the remaining directories are
    // still tried.
    if (::rmdir(d.c_str()) != 0 && errno != ENOENT) ok = false;
  }
  return ok;
}

tl::expected<PriorState, error::QorError> capture_prior_state(const fs::path& path) {
  auto node = read_node(path);
  if (!node) return tl::unexpected(io_error(path, node.error()));
  return std::move(*node);
}

// Shares its write steps with the undo itself, but takes the state captured before the first
// change instead of a backup entry. Returns false instead of an error, because callers only fold
// the outcome into the message of the failure that led here.
bool rollback_to_prior_state(const fs::path& path, const PriorState& state) {
  switch (state.kind) {
    case Node::Kind::Regular: return write_content_entry(path, state.content, state.mode).has_value();
    case Node::Kind::Symlink: return write_symlink_entry(path, state.target).has_value();
    // Nothing is done for this kind and it counts as success; the link and delete steps refuse
    // such a path before changing it.
    case Node::Kind::Other: return true;
    case Node::Kind::Missing: break;
  }
  struct stat st;
  // The file did not exist before the undo, so whatever was put there is removed. Finding nothing
  // is success, since the failed step may not have got as far as creating it.
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT;
  if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) return false;
  return ::unlink(path.c_str()) == 0;
}

// --- Database lookups ---

DbMiss DbLookup::miss() const {
  switch (kind) {
    // restore_latest asks for the miss only when it cannot use the result, so Found here means
    // that the query worked but gave no entries.
    case Kind::Found: return DbMiss::Empty;
    case Kind::Failed: return DbMiss::Failed;
    case Kind::Unavailable: break;
  }
  return DbMiss::Unavailable;
}

// Only a failed lookup is a warning and prints `failure`; an empty or unavailable database is an
// ordinary reason to read from disk.
void log_db_fallback(std::string_view what, std::string_view subject, DbMiss miss, std::string_view failure) {
  switch (miss) {
    case DbMiss::Empty:
      log::info(kLogTarget, "{} DB miss for session {}; falling back to disk", what, subject);
      return;
    case DbMiss::Unavailable:
      log::info(kLogTarget, "{} DB unavailable for session {}; falling back to disk", what, subject);
      return;
    case DbMiss::Failed:
      log::warn(kLogTarget, "{} DB lookup failed for session {}; falling back to disk: {}", what, subject, failure);
      return;
  }
}

// Finds the session's latest operation, then fetches the rows for its files and splits them into
// one group per file. When there is nothing to use, `miss` says why, and load_newest_operation
// takes a set `miss` as the signal to fall back to disk.
OperationRows latest_operation_rows(db::StateDb& db, std::string_view harness, std::string_view session_id) {
  OperationRows out;
  // Moves `out` away, so its result has to be returned at once and `out` not used again.
  auto fail = [&](std::string text) {
    out.miss = DbMiss::Failed;
    out.failure = std::move(text);
    return std::move(out);
  };
  // `conn` lives to the end of the function, so both queries run under the same lock.
  auto conn = db.lock();
  if (!conn) return fail(conn.error());
  auto latest = db::latest_backup_op(conn->conn(), harness, session_id);
  if (!latest && !latest.error().is_no_rows()) return fail(latest.error().message);
  // Having no row and having a latest row without an operation id both mean Empty, not Failed.
  if (!latest || !latest->op_id) {
    out.miss = DbMiss::Empty;
    return out;
  }
  auto rows = db::backups_of_op_files(conn->conn(), harness, session_id, *latest->op_id);
  if (!rows) return fail(rows.error().message);
  for (auto& row : *rows) {
    // A new group starts whenever the hash differs from the previous row's, so the rows of one
    // file must arrive next to each other: hashes A, A, B give two groups, but A, B, A would give
    // three.
    if (out.files.empty() || out.files.back().front().path_hash != row.path_hash) out.files.emplace_back();
    out.files.back().push_back(std::move(row));
  }
  if (out.files.empty()) out.miss = DbMiss::Empty;
  return out;
}

// --- Store steps ---

DbLookup BackupStore::db_entries_for_path(std::string_view session_id, const fs::path& key) const {
  DbLookup out;
  auto dh = db_and_harness();
  if (!dh) return out;
  // Set ahead of the steps that can fail, so each early return below reports Failed; only the end
  // of the function changes it to Found.
  out.kind = DbLookup::Kind::Failed;
  auto conn = dh->first->lock();
  if (!conn) {
    out.failure = conn.error();
    return out;
  }
  auto rows = db::backups_for_path(conn->conn(), dh->second, session_id, storage::path_hash_of(key));
  if (!rows) {
    out.failure = rows.error().message;
    return out;
  }
  // No list from memory is passed, so the slot files are read here. One unreadable slot fails the
  // whole lookup, and restore_latest then turns to the disk index.
  auto entries = entries_from_rows(std::move(*rows));
  if (!entries) {
    out.failure = entries.error().message;
    return out;
  }
  out.kind = DbLookup::Kind::Found;
  out.entries = std::move(*entries);
  return out;
}

std::optional<std::string> BackupStore::external_change_warning(std::string_view session_id, const fs::path& key,
                                                                const fs::path& path) const {
  // Looks at the newest entry, the one the undo is about to restore, so it has to run before
  // restore_newest_entry changes the file and the list.
  const auto* list = entries_for(session_id, key);
  if (!list || list->empty()) return std::nullopt;
  const BackupEntry& newest = list->back();
  bool changed = false;
  switch (newest.kind) {
    // Undoing a creation keeps the current content as a new backup and brings a warning of its
    // own.
    case BackupKind::Tombstone: return std::nullopt;
    case BackupKind::Content: {
      auto bytes = fs_atomic::read_file(path);
      // A file that cannot be read counts as changed. Bytes that differ from the backup are still
      // fine when holds_own_write accepts them, so the warning is left for content from elsewhere.
      changed = !bytes || (*bytes != newest.content && !holds_own_write(session_id, key, *bytes));
      break;
    }
    case BackupKind::Symlink: {
      auto target = read_link_target(path);
      // Something other than a readable link, or an entry without a target to compare with, counts
      // as changed.
      changed = !target || !newest.link_target || *target != *newest.link_target;
      break;
    }
  }
  if (!changed) return std::nullopt;
  return std::string(kExternalChangeWarning);
}

// Turns the current state of a file into a backup entry. op_id stays unset, which makes
// newest_operation pass over the file while this entry is its newest. Callers must have ruled out
// Missing and Other, because everything that is not a link is stored as content.
BackupEntry BackupStore::safety_entry(const Node& node, std::string_view description) {
  BackupEntry e;
  // fetch_add returns the old value: with the counter at 7 this entry becomes "backup-7" and the
  // next one gets 8. The same number goes into the order, along with the time.
  const std::uint64_t n = next_id_.fetch_add(1);
  e.order = make_order(wall_clock::unix_nanos(), n);
  e.backup_id = "backup-" + std::to_string(n);
  e.timestamp = files::unix_seconds();
  e.description = std::string(description);
  e.mode = node.mode;
  if (node.kind == Node::Kind::Symlink) {
    e.kind = BackupKind::Symlink;
    e.link_target = node.target;
  } else {
    e.kind = BackupKind::Content;
    e.content = node.content;
  }
  return e;
}

// Replaces the newest entry instead of adding one, so the list keeps its length and the tombstone
// is not undone a second time. The list must exist and end in the tombstone. Call it before
// deleting the file, and keep the returned tombstone until the deletion has succeeded, since
// unstash_tombstone needs it.
BackupEntry BackupStore::stash_over_tombstone(std::string_view session_id, const fs::path& key, BackupEntry safety) {
  auto* list = mutable_entries_for(session_id, key);
  BackupEntry tombstone = std::exchange(list->back(), std::move(safety));
  persist_file_backups(session_id, key, *list);
  return tombstone;
}

// The reverse of stash_over_tombstone, for a deletion that failed. It overwrites the last entry
// without looking at it, so the safety entry must still be the newest.
void BackupStore::unstash_tombstone(std::string_view session_id, const fs::path& key, BackupEntry tombstone) {
  auto* list = mutable_entries_for(session_id, key);
  list->back() = std::move(tombstone);
  persist_file_backups(session_id, key, *list);
}

void BackupStore::pop_newest_and_persist(std::string_view session_id, const fs::path& key) {
  auto session = entries_.find(std::string(session_id));
  if (session == entries_.end()) return;
  auto file = session->second.find(key.native());
  if (file == session->second.end()) return;
  // The entry is destroyed here, so callers work from their own copy of it.
  if (!file->second.empty()) file->second.pop_back();
  forget_own_write(session_id, key);
  if (!file->second.empty()) {
    persist_file_backups(session_id, key, file->second);
    return;
  }
  // The last backup is gone: the file leaves the map, then the session if it has no other file,
  // and the database rows are deleted because there is no list left to persist.
  session->second.erase(file);
  if (session->second.empty()) entries_.erase(session);
  delete_db_rows(session_id, key);
}

void BackupStore::adopt_db_list(std::string_view session_id, const fs::path& key, std::vector<BackupEntry> from_db) {
  const auto* memory = entries_for(session_id, key);
  // Memory is copied into the merge, since the map's own vector is replaced two lines below.
  // Pointers from earlier entries_for calls must not be used after that.
  auto merged = merge_entry_lists(std::move(from_db), memory ? *memory : std::vector<BackupEntry>{});
  // Uses the merged list, so that ids handed out later, as for a safety entry, do not collide with
  // ids just loaded.
  raise_next_id(merged);
  entries_[std::string(session_id)][key.native()] = std::move(merged);
}

void BackupStore::hydrate_session_from_disk(std::string_view session_id) {
  auto session = disk_index_.find(std::string(session_id));
  if (session == disk_index_.end()) return;
  // The keys are copied out first, so the loop does not walk disk_index_ while ensure_loaded runs.
  std::vector<fs::path> keys;
  for (const auto& [key, file] : session->second) keys.emplace_back(key);
  // Memory stays authoritative for what it holds: a disk write that failed must not bring an older
  // list back over it.
  for (const auto& key : keys) ensure_loaded(session_id, key);
}

// Undoes one step for a file whose list is already loaded. Content and links are written back and
// their entry is popped; a tombstone means deleting the file, with its content stashed first. On
// failure the newest entry is still, or again, the one that was there before, so the undo can be
// repeated.
tl::expected<FileRestore, error::QorError> BackupStore::restore_newest_entry(std::string_view session_id,
                                                                            const fs::path& key,
                                                                            const fs::path& path) {
  auto* list = mutable_entries_for(session_id, key);
  if (!list || list->empty()) return tl::unexpected(error::NoUndoHistory{path_text(path)});
  // A copy, because the list's own entry is popped or replaced below while `e` is still in use.
  FileRestore out{list->back(), std::nullopt};
  const BackupEntry& e = out.entry;
  if (e.kind != BackupKind::Tombstone) {
    // The disk comes first and the list second: popping before a write that fails would lose the
    // backup.
    if (auto written = write_back_entry(path, e); !written) return tl::unexpected(io_error(path, written.error()));
    pop_newest_and_persist(session_id, key);
    // Has to follow the pop, which calls forget_own_write for the same file.
    note_restored(session_id, key, e);
    return out;
  }

  auto node = read_node(path);
  if (!node) return tl::unexpected(io_error(path, node.error()));
  if (node->kind == Node::Kind::Other) return tl::unexpected(io_error(path, is_a_directory("tombstone target is a directory")));
  // The file is already gone, so there is nothing to keep: only the directories are cleaned up and
  // the tombstone is popped.
  if (node->kind == Node::Kind::Missing) {
    remove_created_dirs(e.created_dirs);
    pop_newest_and_persist(session_id, key);
    return out;
  }
  BackupEntry safety = safety_entry(*node, kSafetyDescription);
  const std::string safety_id = safety.backup_id;
  // Stashed before the unlink, so the content is on the file's list by the time the file
  // disappears.
  BackupEntry tombstone = stash_over_tombstone(session_id, key, std::move(safety));
  if (::unlink(path.c_str()) != 0) {
    // Saved at once, because the persisting done by unstash_tombstone may overwrite errno.
    const int err = errno;
    unstash_tombstone(session_id, key, std::move(tombstone));
    return tl::unexpected(io_error(path, os_failure(err)));
  }
  // Only after the unlink, since rmdir would refuse a directory that still holds the file. Nothing
  // is popped on this path: the safety entry now stands where the tombstone was.
  remove_created_dirs(e.created_dirs);
  out.warning = safety_warning(safety_id);
  return out;
}

tl::expected<FileRestore, error::QorError> BackupStore::restore_latest(std::string_view session_id,
                                                                      const fs::path& given) {
  const fs::path path = history_path(session_id, given);
  const fs::path key = normalize_backup_key(path);
  DbLookup db = db_entries_for_path(session_id, key);
  // The database is asked first and its list merged with memory. An empty or failed lookup falls
  // back to ensure_loaded, and only when that leaves no entries is there no history.
  if (db.kind == DbLookup::Kind::Found && !db.entries.empty()) {
    adopt_db_list(session_id, key, std::move(db.entries));
  } else {
    log_db_fallback("backup", fmt::format("{} path {}", session_id, path_text(key)), db.miss(), db.failure);
    ensure_loaded(session_id, key);
    const auto* list = entries_for(session_id, key);
    if (!list || list->empty()) return tl::unexpected(error::NoUndoHistory{path_text(given)});
  }
  // Taken before the restore, which overwrites the very content this compares.
  auto warning = external_change_warning(session_id, key, path);
  auto restored = restore_newest_entry(session_id, key, path);
  if (!restored) return restored;
  // The two warnings do not compete: the restore sets one only for a tombstone, and for a
  // tombstone external_change_warning returns none.
  if (!restored->warning) restored->warning = std::move(warning);
  touch_session(session_id);
  return restored;
}

// --- The newest operation ---

namespace {

// Holds copies, not references into the store, so the plan stays valid while stashing and popping
// change the lists.
struct PlanItem {
  fs::path path;
  BackupEntry entry;  // the newest entry, as it was when planned
  PriorState prior;
  std::optional<std::string> warning;
};

// The two flags are opposites of one value: a complete rollback reads "partial_rollback: false;
// rollback_succeeded: true".
std::string abort_text(const StoredError& err, bool rollback_ok) {
  return fmt::format("{}; restore_last_operation aborted; partial_rollback: {}; rollback_succeeded: {}", err.message,
                     !rollback_ok, rollback_ok);
}

// Puts every applied item back as it was before the undo, newest first; false when any failed.
bool roll_back_items(const std::vector<const PlanItem*>& applied, bool ok) {
  for (auto it = applied.rbegin(); it != applied.rend(); ++it) {
    // The call stands to the left of `&& ok`, so an earlier failure does not short-circuit it and
    // the remaining items are still put back.
    ok = rollback_to_prior_state((*it)->path, (*it)->prior) && ok;
  }
  return ok;
}

}  // namespace

// Filled by plan_operation, advanced by apply_restores and apply_deletes, read by
// finish_operation. The applied lists and stashes point at elements of `restores` and `deletes`,
// so those two vectors must not change once applying has begun.
struct BackupStore::OperationPlan {
  std::string op_id;
  std::vector<PlanItem> restores, deletes;
  // How far the undo got, so that a failing step can put back what came before it.
  std::vector<fs::path> created;  // directories made for restored files
  std::vector<const PlanItem*> applied_restores, applied_deletes;
  // A deleted file's content, kept as a new backup in place of its tombstone before the deletion.
  struct Stash {
    const PlanItem* item;
    BackupEntry tombstone;
    std::string safety_id;
  };
  std::vector<Stash> stashes;

  // Puts back the applied restores, then removes the directories made for them.
  bool roll_back_restores(bool ok) {
    ok = roll_back_items(applied_restores, ok);
    // Files first, directories second, because rmdir needs them empty; it runs even when a file
    // could not be put back.
    return remove_created_dirs_strict(created) && ok;
  }
};

// Brings the lists that newest_operation compares into memory. Database rows are merged file by
// file, and any miss adds the session's files from the disk index.
void BackupStore::load_newest_operation(std::string_view session_id) {
  OperationRows from_db;
  // Stays in place when db_and_harness gives nothing; otherwise the query's result replaces it.
  from_db.miss = DbMiss::Unavailable;
  if (auto dh = db_and_harness()) from_db = latest_operation_rows(*dh->first, dh->second, session_id);
  for (auto& rows : from_db.files) {
    // Copied before the rows are moved into entries_from_rows.
    fs::path key(rows.front().file_path);
    auto entries = entries_from_rows(std::move(rows), entries_for(session_id, key));
    if (!entries) {
      // Like a failed query: what was loaded stays, the rest comes from disk.
      from_db.miss = DbMiss::Failed;
      from_db.failure = entries.error().message;
      break;
    }
    if (!entries->empty()) adopt_db_list(session_id, key, std::move(*entries));
  }
  if (from_db.miss) {
    log_db_fallback("backup latest operation", session_id, *from_db.miss, from_db.failure);
    hydrate_session_from_disk(session_id);
  }
}

std::optional<std::pair<std::string, std::vector<fs::path>>> BackupStore::newest_operation(
    std::string_view session_id) const {
  auto session = entries_.find(std::string(session_id));
  if (session == entries_.end()) return std::nullopt;
  const BackupEntry* best = nullptr;
  for (const auto& [key, list] : session->second) {
    // Only a file's newest entry counts. If a later backup without an operation lies on top, the
    // file takes no part, even when an older entry belongs to one.
    if (list.empty() || !list.back().op_id) continue;
    if (!best || list.back().order > best->order) best = &list.back();
  }
  if (!best) return std::nullopt;
  std::string op_id = *best->op_id;
  std::vector<fs::path> files;
  for (const auto& [key, list] : session->second) {
    // With newest entries x (operation A, order 5), y (B, 9) and z (B, 8), B wins through y, and
    // the result is y and z. x is left for a later undo.
    if (!list.empty() && list.back().op_id == op_id) files.emplace_back(key);
  }
  std::sort(files.begin(), files.end());  // component by component
  return std::make_pair(std::move(op_id), std::move(files));
}

tl::expected<BackupStore::OperationPlan, error::QorError> BackupStore::plan_operation(
    std::string_view session_id, std::string op_id, const std::vector<fs::path>& files) {
  // Changes nothing on disk or in the store: one file without history or with an unreadable state
  // ends the undo here, with nothing to roll back.
  OperationPlan plan;
  plan.op_id = std::move(op_id);
  // What each file holds now, read side by side.
  std::vector<std::optional<tl::expected<PriorState, error::QorError>>> priors(files.size());
  // Each index writes only its own element of `priors`, so the parallel reads need no lock.
  data_parallel::for_each_index(files.size(), [&](std::size_t i) { priors[i] = capture_prior_state(files[i]); });
  for (std::size_t i = 0; i < files.size(); ++i) {
    const fs::path& path = files[i];
    const auto* list = entries_for(session_id, path);
    if (!list || list->empty()) return tl::unexpected(error::NoUndoHistory{path_text(path)});
    PlanItem item{path, list->back(), {}, std::nullopt};
    auto& prior = *priors[i];
    if (!prior) return tl::unexpected(prior.error());
    item.prior = std::move(*prior);
    // Deletions get no change warning, since apply_deletes keeps the content and finish_operation
    // reports it.
    if (item.entry.kind == BackupKind::Tombstone) {
      plan.deletes.push_back(std::move(item));
      continue;
    }
    // A regular file's bytes are in hand: compared as external_change_warning would read them.
    if (item.prior.kind == Node::Kind::Regular && item.entry.kind == BackupKind::Content) {
      if (item.prior.content != item.entry.content && !holds_own_write(session_id, path, item.prior.content)) {
        item.warning = std::string(kExternalChangeWarning);
      }
    } else {
      item.warning = external_change_warning(session_id, path, path);
    }
    plan.restores.push_back(std::move(item));
  }
  return plan;
}

// Makes the directories one after another, then writes the files in parallel, then looks at the
// outcomes. On failure it has already put the disk back as far as it could, and the store's lists
// are untouched.
tl::expected<void, error::QorError> BackupStore::apply_restores(OperationPlan& plan) {
  for (const auto& item : plan.restores) {
    const fs::path parent = item.path.parent_path();
    if (parent.empty()) continue;
    // Must come before create_directories, and item by item: for "/w/new/a" and "/w/new/b" the
    // first records "/w/new" and the second finds it present. Recording it before creation also
    // covers a creation that stops halfway, as the strict removal accepts directories that are not
    // there.
    auto missing = missing_ancestors(parent);
    plan.created.insert(plan.created.end(), missing.begin(), missing.end());
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) {
      // No file has been written yet, so the new directories are all there is to take back.
      const bool ok = remove_created_dirs_strict(plan.created);
      return tl::unexpected(error::IoError{path_text(parent), abort_text(os_failure(ec), ok)});
    }
  }
  // Each file is its own, so they are written side by side. When one fails, every file that was
  // written goes back, and so does each that failed (its write may have begun).
  std::vector<std::optional<tl::expected<void, StoredError>>> written(plan.restores.size());
  data_parallel::for_each_index(plan.restores.size(), [&](std::size_t i) {
    // Workers only store their outcome in their own element; the plan's shared lists are filled
    // afterwards, on one thread.
    written[i] = write_back_entry(plan.restores[i].path, plan.restores[i].entry);
  });
  const PlanItem* first_failed = nullptr;
  const StoredError* failure = nullptr;
  bool ok = true;
  for (std::size_t i = 0; i < plan.restores.size(); ++i) {
    const PlanItem& item = plan.restores[i];
    // The star opens the optional; the test is then on the expected inside, so true means the
    // write succeeded.
    if (*written[i]) {
      plan.applied_restores.push_back(&item);
      continue;
    }
    // A failed item is not in applied_restores, so roll_back_restores would miss it and it is put
    // back here.
    ok = rollback_to_prior_state(item.path, item.prior) && ok;
    // First in plan order, not in time. Only this failure is reported, though all failed files are
    // rolled back.
    if (!first_failed) {
      first_failed = &item;
      failure = &written[i]->error();
    }
  }
  if (!first_failed) return {};
  ok = plan.roll_back_restores(ok);
  return tl::unexpected(error::IoError{path_text(first_failed->path), abort_text(*failure, ok)});
}

tl::expected<void, error::QorError> BackupStore::apply_deletes(std::string_view session_id, OperationPlan& plan) {
  // All contents are stashed before the first deletion, so no file is removed while its content is
  // still without a backup. Missing files need no stash, and for Other the second loop fails.
  for (const auto& item : plan.deletes) {
    if (!is_file_or_link(item.prior)) continue;
    BackupEntry safety = safety_entry(item.prior, kSafetyDescription);
    std::string id = safety.backup_id;
    plan.stashes.push_back({&item, stash_over_tombstone(session_id, item.path, std::move(safety)), std::move(id)});
  }
  for (const auto& item : plan.deletes) {
    if (auto removed = remove_tombstoned(item.path); !removed) {
      // Undoes the work in reverse: the deleted files come back first, then the restored ones,
      // then the new directories go. The item that failed is not in applied_deletes, because
      // remove_tombstoned left it in place.
      const bool ok = plan.roll_back_restores(roll_back_items(plan.applied_deletes, true));
      for (auto it = plan.stashes.rbegin(); it != plan.stashes.rend(); ++it) {
        // Puts the tombstones back as the newest entries, so the same operation can be undone
        // again.
        unstash_tombstone(session_id, it->item->path, std::move(it->tombstone));
      }
      return tl::unexpected(error::IoError{path_text(item.path), abort_text(removed.error(), ok)});
    }
    plan.applied_deletes.push_back(&item);
  }
  return {};
}

// Runs once every disk step has succeeded and brings the store into line. It needs the very plan
// that was applied, because stashes are matched to items by address.
OperationRestore BackupStore::finish_operation(std::string_view session_id, const OperationPlan& plan) {
  std::vector<fs::path> created_by_op;
  for (const auto& item : plan.deletes) {
    created_by_op.insert(created_by_op.end(), item.entry.created_dirs.begin(), item.entry.created_dirs.end());
  }
  // Gathered from all deletions and removed in one go, so a directory shared by several deleted
  // files is empty by now. One that still holds other files stays.
  remove_created_dirs(created_by_op);
  OperationRestore out;
  out.op_id = plan.op_id;
  for (const auto& item : plan.restores) {
    pop_newest_and_persist(session_id, item.path);
    note_restored(session_id, item.path, item.entry);
    if (item.warning) out.warnings.push_back(fmt::format("{}: {}", path_text(item.path), *item.warning));
    out.restored.push_back({item.path, item.entry.backup_id});
  }
  for (const auto& item : plan.deletes) {
    auto stash = std::find_if(plan.stashes.begin(), plan.stashes.end(),
                              [&](const OperationPlan::Stash& s) { return s.item == &item; });
    // No stash means the file was already missing, so its tombstone is simply popped. With a stash
    // the safety entry has already replaced the tombstone, and popping would throw away the kept
    // content.
    if (stash == plan.stashes.end()) {
      pop_newest_and_persist(session_id, item.path);
    } else {
      out.warnings.push_back(fmt::format("{}: {}", path_text(item.path), safety_warning(stash->safety_id)));
    }
  }
  touch_session(session_id);
  return out;
}

// Loads, picks, plans, restores, deletes, then updates the store. Deletions follow the restores,
// so a failing restore has no stashes to take back.
tl::expected<OperationRestore, error::QorError> BackupStore::restore_last_operation(std::string_view session_id) {
  load_newest_operation(session_id);
  auto newest = newest_operation(session_id);
  if (!newest) return tl::unexpected(error::NoUndoHistory{"operation"});
  auto plan = plan_operation(session_id, std::move(newest->first), newest->second);
  if (!plan) return tl::unexpected(std::move(plan.error()));
  // Lives until the function returns, so it spans the stashing, a possible rollback and the final
  // updates of the lists.
  const Batch batch(*this);
  if (auto restored = apply_restores(*plan); !restored) return tl::unexpected(std::move(restored.error()));
  if (auto deleted = apply_deletes(session_id, *plan); !deleted) return tl::unexpected(std::move(deleted.error()));
  return finish_operation(session_id, *plan);
}

}  // namespace qor::backup
