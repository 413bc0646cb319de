// An all-or-nothing write of several files on the road. Every file is backed up under the
// request's operation (a file about to be created is recorded as created) before the first one is
// written; when a write fails, or the command finds afterwards that the edit must not stand, every
// file written is put back, the newest first, and every file created is deleted.
//
// One rule for the backups, whatever the command: they are taken back (undo would only undo
// nothing) when every file is back as it was, and kept when any is not, so that one undo of the
// operation can finish what the restore could not.
//
// What differs between the commands are named options: a checkpoint that the restore takes the
// files from (under the checkpoint store's mutation lock, which the command may have taken while
// it planned), and whether that checkpoint outlives the transaction. How a file's write is judged
// (the write pipeline, a check after all writes) stays the command's; it tells the transaction
// which files it wrote.
//
// Main thread, like the road.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "backup/store.h"
#include "checkpoint/store.h"
#include "support/error.h"
#include "support/fs_lock.h"
#include "write_pipeline/road.h"

namespace qor::write_pipeline {

// One file of the transaction.
struct PlannedText {
  std::filesystem::path path;  // as the command's path check resolved it
  std::string shown;           // how answers and logs name it
  // What the file holds now, written back when the restore takes no checkpoint; none for a
  // created file.
  const std::string* before = nullptr;
  std::string_view after;
  bool created = false;  // nothing is at `path` yet
};

// Replaces a file's whole content (write_user_file; tests make it fail).
using FileWriter = std::function<tl::expected<void, std::error_code>(const std::filesystem::path&, std::string_view)>;

// The checkpoint store's mutation lock, being taken on another thread.
using MutationLock = std::future<tl::expected<fs_lock::FsLock, error::QorError>>;
// Starts taking the lock, whose flushes then wait on the disk while the caller works on; taken
// on the caller's thread (when it is waited for) when no thread can be had.
MutationLock take_mutation_lock(const checkpoint::CheckpointStore& store);

// A checkpoint of every file that exists, taken before the backups. The restore then puts the
// files back from it, all or nothing, instead of writing their texts back one by one.
struct Checkpointing {
  checkpoint::CheckpointStore& store;
  std::string name;
  // Kept after the transaction, for the user to restore by name (the answer names it); else it
  // goes when the transaction ends.
  bool kept = false;
  // The lock for its creation, taken beforehand (take_mutation_lock); none: the creation takes it.
  std::optional<MutationLock> lock;
};

struct TransactionOptions {
  std::string description = {};           // of every backup
  std::string creation_description = {};  // of a created file's record
  std::optional<Checkpointing> checkpoint = {};
  FileWriter writer = write_user_file;  // the one-by-one writes, and the restore without a checkpoint
};

// What a restore left.
struct RollBack {
  // Why the files could not all be put back: "{shown}: {system error}" of the first file a
  // write-back failed on (it stops there), or the checkpoint's error (then none is back).
  std::optional<std::string> restore_error;
  std::vector<std::size_t> restored;  // the files put back, in the order they were
  // The created files that could not be deleted, with the system's text.
  std::vector<std::pair<std::size_t, std::string>> undeleted;

  bool complete() const { return !restore_error && undeleted.empty(); }
};

// Why the files could not all be backed up.
struct BackupFailure {
  error::QorError error;
  std::filesystem::path path;  // the file whose backup failed; empty when the checkpoint failed
};

// A write that failed, and the restore that followed it.
struct WriteFailure {
  std::size_t index = 0;
  std::error_code error;
  RollBack rollback;
};

class Transaction {
 public:
  Transaction(Operation& op, std::vector<PlannedText> files, TransactionOptions options);
  // An unkept checkpoint goes.
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  const std::vector<PlannedText>& files() const { return files_; }

  // The checkpoint when asked for, then the backups of the files that exist, in the order of their
  // paths and each once, then the records of the created ones. The backups are held back, to reach
  // the disk beside the first write's flushes, but always before any file changes. On a failure
  // nothing is written and the backups taken so far are taken back.
  tl::expected<void, BackupFailure> back_up();
  // The backup ids in the order taken.
  const std::vector<std::string>& backup_ids() const { return backup_ids_; }
  // The backup of file `i` (a created file's record).
  const std::string& backup_id(std::size_t i) const { return backup_of_[i]; }

  // Each file in turn by the writer, `after_each(i)` once file `i` is written. The first failure
  // is restored.
  tl::expected<void, WriteFailure> write_each(const std::function<void(std::size_t)>& after_each = nullptr);
  // Files [0, count) in one batch (Operation::write_all, its flushes paid once): the held backups
  // reach the disk after `before_renames`, before any file is replaced. A failure is restored.
  tl::expected<void, WriteFailure> write_batch(std::size_t count, const std::function<void()>& before_renames = nullptr,
                                               const std::function<void()>& after_renames = nullptr);
  // Every file in one batch.
  tl::expected<void, WriteFailure> write_all() { return write_batch(files_.size()); }

  // For a command that writes a file by a road of its own (the write pipeline): the held backups
  // reach the disk, before that write.
  void flush_backups();
  // ...and then file `i` may hold its new text.
  void wrote(std::size_t i);

  // Puts back `failed` (whose write failed: a write in place may have left it half-written) and
  // then every file written, the newest first, and deletes the created ones; then the backup rule.
  RollBack roll_back(std::optional<std::size_t> failed = std::nullopt);

 private:
  RollBack restore(std::optional<std::size_t> failed);

  Operation& op_;
  std::vector<PlannedText> files_;
  TransactionOptions options_;
  std::optional<backup::BackupStore::Batch> held_;
  std::vector<std::string> backup_ids_;
  std::vector<std::string> backup_of_;
  std::vector<std::size_t> written_;  // in the order written, each once
  std::vector<bool> is_written_;
  bool checkpoint_made_ = false;
};

// A file to put back as it was: where it is, how the answer names it, what it held.
struct Restore {
  std::filesystem::path path;
  std::string display;
  const std::string* old_text = nullptr;
};

// The restore without a checkpoint: the file whose write failed first, then the written files, the
// last written first, get their old texts back. Stops at the first failure and returns its text,
// "{display}: {system error}"; nothing when every file was restored.
std::optional<std::string> rollback_writes(const Restore& failed, const std::vector<Restore>& written,
                                           const FileWriter& write);

}  // namespace qor::write_pipeline
