// BackupStore: the per-session memory of what files looked like before the system's own tools
// changed them. Per session and file key it keeps up to 20 entries in memory, rewrites the file's
// whole list under <storage>/<harness>/backups after every change (disk.cpp), and mirrors the list
// into the `backups` table of qor.db (mirror.cpp). `open_namespace` (namespace.cpp) adopts older
// layouts, sweeps idle sessions and indexes what is on disk, so backups outlive a restart; the
// lists themselves come back lazily, one file at a time.
//
// Disk and database trouble never fails a command: it is logged or ignored, and the in-memory
// lists stay authoritative for the process.
//
// On disk, a file's directory is never left half-renumbered: every write builds the complete new
// directory beside the old one and swaps it in with one rename, so a crash (or a failed slot
// write) leaves either the old list or the new one, never a meta.json naming the wrong bytes.
//
// Threading: used from the main thread, one command at a time, with the store held exclusively.
// Only `next_id` and the database settings (db, harness, project key) are safe to touch from
// other threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "backup/entry.h"
#include "backup/undo.h"
#include "db/state_db.h"
#include "support/error.h"

namespace qor::backup {

inline constexpr std::string_view kLogTarget = "qor::backup";
inline constexpr std::string_view kDefaultSession = "__default__";
inline constexpr std::uint32_t kIdleHoursFallback = 72;
inline constexpr int kSchemaVersion = 4;

// What this process itself last wrote to a file's directory, so that the next write need not
// read its meta.json back: meta.json's identity right after that write (any later replacement of
// it, by whoever, gives it another), and each entry's backup id and kind.
struct WrittenDir {
  struct Stamp {
    std::uint64_t dev = 0, ino = 0, size = 0, mtime_ns = 0, ctime_ns = 0;
    bool operator==(const Stamp&) const = default;
  };
  struct Record {
    std::string backup_id;
    bool tombstone = false;
  };
  Stamp meta;
  std::vector<Record> records;
};

// What is on disk for one file of one session: its directory and how many entries it holds.
struct DiskFile {
  std::filesystem::path dir;
  std::size_t count = 0;
  std::shared_ptr<const WrittenDir> written;  // none when the directory was found, not written
};

// One entry on disk as undo preview needs it, without its bytes.
struct DiskEntrySummary {
  Order order = 0;
  std::optional<std::string> op_id;
};

class BackupStore {
 public:
  BackupStore() = default;
  BackupStore(const BackupStore&) = delete;
  BackupStore& operator=(const BackupStore&) = delete;

  // While a batch is open, the changes of backups are kept in memory and written at the batch's
  // end: the files' backup directories side by side on the data-parallel pool, their database rows
  // meanwhile in one transaction committed once the directories are written, and the session's
  // marker once, rather than all of it file by file.
  // Whatever reads the database or deletes a file's backups through the store first writes what
  // waits. Batches nest; the outermost one writes. Main thread, like the rest of the store.
  class Batch {
   public:
    explicit Batch(BackupStore& store) : store_(store) { ++store_.batch_depth_; }
    ~Batch() {
      if (--store_.batch_depth_ == 0) store_.flush_batch();
    }
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

   private:
    BackupStore& store_;
  };

  // --- Entries (store.cpp) ---

  // Backs up the file at `path` (a regular file or a symbolic link, not followed) before it is
  // changed. FileNotFound, IoError, or InvalidRequest for anything else (a directory, a socket...).
  tl::expected<std::string, error::QorError> snapshot(std::string_view session_id, const std::filesystem::path& path,
                                                      std::string_view description,
                                                      std::optional<std::string> op_id);
  // `snapshot` of each file in turn, the files read side by side first: the same ids and entries,
  // stopping at the first file that fails, whose error it is (the backups before it stay) and
  // whose index goes to `failed_at` when given.
  tl::expected<std::vector<std::string>, error::QorError> snapshot_all(std::string_view session_id,
                                                                       const std::vector<std::filesystem::path>& paths,
                                                                       std::string_view description,
                                                                       const std::optional<std::string>& op_id,
                                                                       std::size_t* failed_at = nullptr);
  // Records that `path` does not exist yet, with the directories an operation is about to create
  // for it, so that undo can delete them again. Always succeeds.
  std::string record_tombstone(std::string_view session_id, std::string op_id, const std::filesystem::path& path,
                               std::string_view description);
  // Takes back the backups of an operation that changed nothing after all (rolled back, or failed
  // after its backup): for every file of the session, its newest entries while they carry
  // `op_id`. A file left with no entry loses its rows and directory; the others are written again.
  // Never fails (discard.cpp).
  void discard_backup(std::string_view session_id, std::string_view op_id);
  // The files the session has backups for, in memory or on disk; each once, in no order.
  std::vector<std::filesystem::path> tracked_files(std::string_view session_id) const;
  // The key backups of `path` are kept under: the resolved path; for a symbolic link, the link's
  // own name in its resolved directory.
  static std::filesystem::path normalize_backup_key(const std::filesystem::path& path);
  // normalize_backup_key for the many files of one call, each directory resolved once (a file
  // that is no link has its directory's resolved path joined with its name). Safe from any
  // thread; a directory is taken to stay where it is while the memo lives.
  class KeyMemo {
   public:
    std::filesystem::path key_of(const std::filesystem::path& path);

   private:
    std::mutex mu_;
    std::unordered_map<std::string, std::filesystem::path> dirs_;
  };
  // The file undo, its preview and the history of `path` work on: a symbolic link with no
  // backups of its own stands for its target, whose bytes the writes through it replaced.
  std::filesystem::path history_path(std::string_view session_id, const std::filesystem::path& path) const;
  // Loads the list of (session, key) from disk when memory has none.
  void ensure_loaded(std::string_view session_id, const std::filesystem::path& key);
  // Replaces the list of (session, key) with what is on disk; false (and no change) when nothing
  // could be loaded. Raises `next_id` above every id number found.
  bool hydrate_from_disk(std::string_view session_id, const std::filesystem::path& key);
  // The in-memory list of (session, key), oldest first; null when there is none.
  const std::vector<BackupEntry>* entries_for(std::string_view session_id, const std::filesystem::path& key) const;
  std::vector<BackupEntry>* mutable_entries_for(std::string_view session_id, const std::filesystem::path& key);
  std::uint64_t peek_next_id() const { return next_id_.load(); }

  // --- Files on disk (disk.cpp) ---

  // Writes the file's whole list (oldest first, at most 20) to its directory, then mirrors it
  // into the database. Never fails; when any part of the new directory cannot be written the old
  // one stays as it was, and neither `disk_index` nor the rows change.
  void persist_file_backups(std::string_view session_id, const std::filesystem::path& key,
                            const std::vector<BackupEntry>& list);
  // Records that the session was used now, in memory and in its session.json.
  void touch_session(std::string_view session_id);
  // The entries stored on disk for (session, key), oldest first; nothing when `disk_index` does
  // not know the file or not one entry could be read.
  std::optional<std::vector<BackupEntry>> load_disk_entries(std::string_view session_id,
                                                            const std::filesystem::path& key) const;
  // <storage>/<namespace>/backups, <storage>/backups without a namespace, nothing without storage.
  std::optional<std::filesystem::path> backups_root() const;
  std::optional<std::filesystem::path> session_dir(std::string_view session_id) const;
  const DiskFile* disk_file(std::string_view session_id, const std::filesystem::path& key) const;
  std::optional<std::uint64_t> last_access(std::string_view session_id) const;

  // --- Database mirror (mirror.cpp) ---

  // Deletes every backup of `path` in the session: its rows, its directory, its `disk_index`
  // entry. The in-memory list is the caller's to change. Never fails.
  void delete_db_rows(std::string_view session_id, const std::filesystem::path& path);
  // The database handle with the harness name, when both are set.
  std::optional<std::pair<db::StateDbHandle, std::string>> db_and_harness() const;

  // --- Configuration and opening (namespace.cpp) ---

  void set_harness(std::string_view harness_name);  // "pi", anything else is "opencode"
  void set_project_key(std::string key);
  // Opens the namespace "pi" or "opencode" (by `harness_name`) under `storage_dir`.
  void set_storage_dir(std::filesystem::path storage_dir, std::string_view harness_name, std::uint32_t idle_hours);
  void set_db(db::StateDbHandle handle);
  void clear_db();
  // Points the store at <storage_dir>/<namespace>/backups after moving the legacy root into it,
  // removing sessions idle for longer than `idle_hours` (0 means 72), adopting flat legacy
  // directories into the default session, and rebuilding `disk_index` from disk. Memory is
  // emptied first. Reports nothing; every failure is logged or ignored.
  void open_namespace(std::filesystem::path storage_dir, std::string namespace_name, std::uint32_t idle_hours);

  // --- Undo (undo.cpp). Each call holds the store exclusively. ---

  // Puts the file at `path` back as its newest backup in the session recorded it and takes that
  // backup out of the store. The warning tells of a file that someone else changed since (it held
  // neither what the backup recorded nor what the system's own write left), or of a created file
  // deleted again (its content is then kept as a new backup, so
  // that undoing the file once more brings it back). NoUndoHistory or IoError; the store is
  // unchanged after an error.
  tl::expected<FileRestore, error::QorError> restore_latest(std::string_view session_id,
                                                            const std::filesystem::path& path);
  // Undoes every file of the session's newest operation, all or nothing on disk: when one file
  // cannot be written or deleted, everything already changed is put back and the error says
  // whether that succeeded. NoUndoHistory ("operation") or IoError.
  tl::expected<OperationRestore, error::QorError> restore_last_operation(std::string_view session_id);
  // The file's entries in the `backups` table, oldest first.
  DbLookup db_entries_for_path(std::string_view session_id, const std::filesystem::path& key) const;
  // kExternalChangeWarning when the file at `path` differs from the newest entry of (session, key)
  // and from what the system's own write left there after it.
  std::optional<std::string> external_change_warning(std::string_view session_id, const std::filesystem::path& key,
                                                     const std::filesystem::path& path) const;
  // Loads from disk every file of the session that memory holds nothing for.
  void hydrate_session_from_disk(std::string_view session_id);
  // Takes the newest entry of (session, key) out of the store, on disk and in the database too.
  void pop_newest_and_persist(std::string_view session_id, const std::filesystem::path& key);

  // --- The system's own writes (own_writes.cpp) ---

  // Notes the bytes one of the system's own writes left at `path` after the file's newest backup,
  // so that undo does not take that change for someone else's. Kept beside the file's backups, so
  // that it outlives a restart; a later backup of the file leaves it behind.
  void note_own_write(std::string_view session_id, const std::filesystem::path& path, std::string_view bytes);
  // note_own_write of each (path, bytes), their keys and digests worked out side by side.
  void note_own_writes(std::string_view session_id,
                       const std::vector<std::pair<std::filesystem::path, std::string_view>>& writes);
  // Drops the record of (session, key): undo took the backup it followed away.
  void forget_own_write(std::string_view session_id, const std::filesystem::path& key);
  // True when `bytes` are what the system itself last wrote to (session, key) after the newest
  // backup it holds.
  bool holds_own_write(std::string_view session_id, const std::filesystem::path& key, std::string_view bytes) const;

  // --- Preview and history (preview.cpp). Read only: nothing is loaded into memory. ---

  // The key `undo` of `path` would restore; NoUndoHistory with `shown` when it has nothing.
  tl::expected<std::filesystem::path, error::QorError> preview_file(std::string_view session_id,
                                                                    const std::filesystem::path& path,
                                                                    std::string_view shown) const;
  // The files `undo` of the newest operation would restore or delete, in path order.
  tl::expected<std::vector<std::filesystem::path>, error::QorError> preview_last_operation(
      std::string_view session_id) const;
  // The backups of one file, oldest first, as undo would step back through them.
  std::vector<BackupEntry> history(std::string_view session_id, const std::filesystem::path& key) const;
  // The same for the file at `path`, under the key its backups are kept by.
  std::vector<BackupEntry> history_of_file(std::string_view session_id, const std::filesystem::path& path) const;

  // --- Stored backups for undo (stored.cpp) ---

  // The order and operation of each entry of (session, key) on disk, without reading any slot;
  // nothing when `disk_index` has no entries for it.
  std::optional<std::vector<DiskEntrySummary>> disk_entry_summaries(std::string_view session_id,
                                                                    const std::filesystem::path& key) const;

 private:
  struct Settings {
    db::StateDbHandle db;
    std::optional<std::string> harness;
    std::optional<std::string> project_key;
  };
  Settings settings() const;
  void append_entry(std::string_view session_id, const std::filesystem::path& key, BackupEntry entry);
  // Files what `captured` read of the file under `key` as its newest backup, with a fresh id (used
  // up even when the read failed, whose error it then is).
  tl::expected<std::string, error::QorError> add_capture(std::string_view session_id, const std::filesystem::path& key,
                                                         tl::expected<BackupEntry, error::QorError> captured,
                                                         std::string_view description,
                                                         std::optional<std::string> op_id);
  // Makes the database's list of (session, key), merged with memory's, the list undo works from.
  void adopt_db_list(std::string_view session_id, const std::filesystem::path& key, std::vector<BackupEntry> from_db);
  // Raises `next_id` above every id number in `list`; it never goes down.
  void raise_next_id(const std::vector<BackupEntry>& list);
  // A new entry holding what `node` (a regular file or a link) holds now, with a fresh id.
  BackupEntry safety_entry(const Node& node, std::string_view description);
  // Replaces the tombstone newest in (session, key) by `safety`, in memory, on disk and in the
  // database, so the file's content is kept before the file is deleted; returns the tombstone.
  BackupEntry stash_over_tombstone(std::string_view session_id, const std::filesystem::path& key, BackupEntry safety);
  // Puts a tombstone back in place of the safety entry `stash_over_tombstone` put there.
  void unstash_tombstone(std::string_view session_id, const std::filesystem::path& key, BackupEntry tombstone);
  // The steps of restore_last_operation (undo.cpp): what it will do, file by file, and how far it got.
  struct OperationPlan;
  // Brings the session's newest operation into memory: the database's rows, else the session's
  // files on disk.
  void load_newest_operation(std::string_view session_id);
  // The operation of the newest entry that is still the newest of its file, with every file whose
  // newest entry it owns (component order); nothing when no file's newest entry has an operation.
  std::optional<std::pair<std::string, std::vector<std::filesystem::path>>> newest_operation(
      std::string_view session_id) const;
  // Every file's backup and current state, in hand before anything is written.
  tl::expected<OperationPlan, error::QorError> plan_operation(std::string_view session_id, std::string op_id,
                                                              const std::vector<std::filesystem::path>& files);
  // Writes back the backups of the plan's restored files (making their directories), or puts
  // back what it changed and fails.
  tl::expected<void, error::QorError> apply_restores(OperationPlan& plan);
  // Deletes the plan's created files (their content kept first), or puts back everything the
  // operation's undo changed and fails.
  tl::expected<void, error::QorError> apply_deletes(std::string_view session_id, OperationPlan& plan);
  // Takes the undone backups out of the store and reports the files and warnings.
  OperationRestore finish_operation(std::string_view session_id, const OperationPlan& plan);
  // Restores the newest in-memory entry of (session, key) at `path` and takes it out of the store.
  tl::expected<FileRestore, error::QorError> restore_newest_entry(std::string_view session_id,
                                                                  const std::filesystem::path& key,
                                                                  const std::filesystem::path& path);
  // Writes the file's directory; what it now holds, or nothing when the new directory could not
  // be put in place. `known`: what the store last wrote there, if anything.
  std::shared_ptr<const WrittenDir> write_file_dir(const std::filesystem::path& session_dir,
                                                   const std::filesystem::path& file_dir, std::string_view session_id,
                                                   const std::filesystem::path& key,
                                                   const std::vector<BackupEntry>& list,
                                                   const DiskFile* known) const;
  // Writes the directories of these files of the session (their in-memory lists) at once, and
  // their rows meanwhile (write_rows_beside); the rows of a directory that could not be written
  // stay as they were (disk.cpp).
  void write_file_dirs(std::string_view session_id, const std::vector<std::string>& keys) const;
  // A file's directory now holds `list`: the disk index learns it and its rows wait for
  // flush_rows (mirror_rows, mirror.cpp).
  void record_written(std::string_view session_id, const std::filesystem::path& key,
                      const std::vector<BackupEntry>& list, const std::filesystem::path& file_dir,
                      std::shared_ptr<const WrittenDir> written) const;
  void mirror_rows(std::string_view session_id, const std::filesystem::path& key,
                   const std::vector<BackupEntry>& list, const std::filesystem::path& file_dir) const;
  // Everything a batch kept back, written now (disk.cpp); then the rows and session markers alone
  // (mirror.cpp).
  void flush_batch() const;
  void flush_rows() const;
  struct PendingRows {
    std::string session_id;
    std::string file_path;
    std::string hash;
    std::vector<db::BackupRow> rows;
  };
  using PendingRowMap = std::map<std::pair<std::string, std::string>, PendingRows>;  // by (session, file path)
  // The rows of a file whose directory holds `list`; nothing without a database, a harness or a
  // project key (the last two logged). Safe from any thread.
  std::optional<PendingRows> rows_of(std::string_view session_id, const std::filesystem::path& key,
                                     const std::vector<BackupEntry>& list, const std::filesystem::path& file_dir) const;
  // Writes the rows of `pending` in one transaction on a thread of its own while `meanwhile` runs
  // on the caller's, and commits them only once `meanwhile` has returned true; otherwise nothing
  // of them is kept. `add_rows` first adds to `pending`, on that thread, the rows of the files
  // `meanwhile` writes: building them must not hold those writes back. True when the rows were
  // written (a failed statement or commit is logged, as flush_rows does); false when they were
  // not, and are still the caller's to write (with those `add_rows` added). The connection stays
  // held while `meanwhile` runs: the batch's own directory writes, tens of milliseconds for
  // hundreds of files, well inside what other users wait for it (mirror.cpp).
  bool write_rows_beside(PendingRowMap& pending, const std::function<void(PendingRowMap&)>& add_rows,
                         const std::function<bool()>& meanwhile) const;
  // Replaces the rows of every file of `pending` in the caller's transaction, logging each failure;
  // then its commit, logged when it fails.
  static void replace_rows(db::Connection& conn, const std::string& harness, const PendingRowMap& pending);
  static void commit_rows(db::Transaction& transaction);
  // Notes `digest` as the own write after the newest backup of (session, key), which has one.
  void record_own_write(std::string_view session_id, const std::filesystem::path& key, std::string digest);
  // Notes the bytes undo just wrote back from `restored`, the entry it took off (session, key), as
  // the own write after the entry now newest.
  void note_restored(std::string_view session_id, const std::filesystem::path& key, const BackupEntry& restored);
  // Writes the noted own write of these files of the session beside their backups (own_writes.cpp).
  void write_own_writes(std::string_view session_id, const std::vector<std::string>& keys) const;

  using FileMap = std::unordered_map<std::string, std::vector<BackupEntry>>;  // by key's native text
  using DiskMap = std::unordered_map<std::string, DiskFile>;

  std::optional<std::filesystem::path> storage_dir_;
  std::optional<std::string> namespace_;
  std::unordered_map<std::string, FileMap> entries_;
  // Mutable: a batch's directories, which a read of the database writes first, enter it then.
  mutable std::unordered_map<std::string, DiskMap> disk_index_;
  std::unordered_map<std::string, std::uint64_t> last_access_;
  std::atomic<std::uint64_t> next_id_{0};

  // What an open batch holds back: per (session, file key), the file's whole list of rows, which
  // replaces the one in the database; and the sessions to touch. Written by the first read of the
  // database too, so mutable.
  int batch_depth_ = 0;
  mutable std::map<std::string, std::set<std::string>> pending_dirs_;  // session -> file keys
  mutable PendingRowMap pending_rows_;
  mutable std::set<std::string> pending_touches_;
  mutable std::map<std::string, std::set<std::string>> pending_own_writes_;  // session -> file keys

  // The newest own write of each file (by key's native text) of each session: the backup it
  // followed and the digest of its bytes.
  struct OwnWrite {
    std::string backup_id;
    std::string digest;
  };
  std::unordered_map<std::string, std::unordered_map<std::string, OwnWrite>> own_writes_;

  mutable std::shared_mutex settings_mu_;
  Settings settings_;
};

}  // namespace qor::backup
