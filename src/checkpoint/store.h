// CheckpointStore: named snapshots of file sets, per session, that can be written back as one
// unit. A checkpoint holds every file's whole content (or its symbolic link's target) and its
// permission bits; it lives in memory only and ends with the process. Restoring it writes the
// files back and, when one file fails, puts every file already written back as it was, so a
// restore never leaves a mix of old and new files behind.
//
// Creation and restore are serialised between processes by a lock file (`acquire_mutation_lock`),
// held for the whole mutation. Listing and lookups take no lock.
//
// Threading: main thread only, one command at a time (a mutation needs exclusive use); the lock
// alone may be taken on another thread while the main thread waits for nothing of the store.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <tl/expected.hpp>

#include "backup/store.h"
#include "support/error.h"
#include "support/fs_lock.h"

namespace qor::checkpoint {

inline constexpr std::string_view kLogTarget = "qor::checkpoint";

// One file as a checkpoint keeps it, seen without following a final symbolic link.
struct FileSnapshot {
  enum class Kind { Regular, Symlink };
  Kind kind = Kind::Regular;
  std::uint32_t mode = 0;         // st_mode; only its permission bits are restored
  std::string content;            // Regular
  std::filesystem::path target;   // Symlink: exactly as readlink gave it
};

struct Checkpoint {
  std::string name;
  // By the path's native text exactly as it was given to `create`.
  std::map<std::string, FileSnapshot> files;
  std::uint64_t created_at = 0;  // seconds since the epoch

  std::vector<std::filesystem::path> file_paths() const;
};

struct SkippedFile {
  std::filesystem::path path;
  std::string error;  // the system's text, or "not a regular file or symlink"
};

struct CheckpointInfo {
  std::string name;
  std::vector<SkippedFile> skipped;  // only from `create`
  std::size_t file_count = 0;
  std::uint64_t created_at = 0;
};

class CheckpointStore {
 public:
  static constexpr std::chrono::milliseconds kLockTimeout{30000};

  // Until configure names the project, the lock is the one of the working directory at start-up.
  CheckpointStore();
  CheckpointStore(const CheckpointStore&) = delete;
  CheckpointStore& operator=(const CheckpointStore&) = delete;

  // The lock file that serialises mutations; configure sets the project's own.
  void set_lock_path(std::filesystem::path path) { lock_path_ = std::move(path); }
  const std::filesystem::path& lock_path() const;
  std::chrono::milliseconds lock_timeout() const { return lock_timeout_; }
  void set_lock_timeout_for_test(std::chrono::milliseconds timeout) { lock_timeout_ = timeout; }

  // Takes checkpoint `name` of `files` (the session's tracked files when empty), replacing one of
  // the same name. Unreadable files are skipped and reported; when every file of a non-empty list
  // is, FileNotFound and nothing changes. IoError when the lock cannot be taken.
  tl::expected<CheckpointInfo, error::QorError> create(std::string_view session_id, std::string_view name,
                                                       const std::vector<std::filesystem::path>& files,
                                                       const backup::BackupStore& backups);
  // The same under the mutation lock the caller took, released once the checkpoint is made.
  tl::expected<CheckpointInfo, error::QorError> create(std::string_view session_id, std::string_view name,
                                                       const std::vector<std::filesystem::path>& files,
                                                       const backup::BackupStore& backups, fs_lock::FsLock held);
  // The session's checkpoints, in no particular order.
  std::vector<CheckpointInfo> list(std::string_view session_id) const;
  // CheckpointNotFound when the session has none of that name.
  tl::expected<const Checkpoint*, error::QorError> get(std::string_view session_id, std::string_view name) const;
  // Writes `paths` (each a file of the checkpoint) back, all or nothing, under the lock.
  tl::expected<CheckpointInfo, error::QorError> restore(std::string_view session_id, std::string_view name,
                                                        const std::vector<std::filesystem::path>& paths);

  // Forgets checkpoint `name` of the session (a session left with none loses its entry); files on
  // disk are not touched. Nothing happens when there is no such checkpoint.
  void remove(std::string_view session_id, std::string_view name);

  std::size_t count(std::string_view session_id) const;
  std::size_t total() const;

 private:
  std::filesystem::path startup_dir_;
  mutable std::optional<std::filesystem::path> lock_path_;
  std::chrono::milliseconds lock_timeout_ = kLockTimeout;
  std::unordered_map<std::string, std::unordered_map<std::string, Checkpoint>> checkpoints_;
};

// The held mutation lock, released when dropped; IoError when it cannot be taken in time.
tl::expected<fs_lock::FsLock, error::QorError> acquire_mutation_lock(const CheckpointStore& store);

// Writes `paths` of `checkpoint` back without taking the lock (the caller holds it): every file's
// current state is read first, and when one write fails every file written so far, the failing
// one included, is put back and the directories the restore created are removed.
tl::expected<void, error::QorError> restore_files(const Checkpoint& checkpoint,
                                                  const std::vector<std::filesystem::path>& paths);

// A regular file's content or a link's target, with its mode.
tl::expected<FileSnapshot, backup::StoredError> snapshot_file(const std::filesystem::path& path);

}  // namespace qor::checkpoint
