/*
 * Carries out a planned set of file writes and puts the files back when one of them fails. back_up
 * comes first: it takes the optional checkpoint, opens a batch that holds the backups, and maps
 * each file index to its backup id. The writes then go through write_each, write_batch, or a
 * command's own flush_backups and wrote calls, and all of these record the files in written_.
 * roll_back works from that record, leaving existing files to restore and deleting created ones
 * itself.
 */
#include "write_pipeline/transaction.h"

#include <sys/stat.h>

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "support/log.h"

namespace qor::write_pipeline {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "qor::write_pipeline::transaction";

// Component by component, each as bytes: the order of the backups.
bool path_less(const fs::path& a, const fs::path& b) { return a.compare(b) < 0; }

// lstat looks at the name itself, so a dangling symbolic link still counts as present.
bool present(const fs::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Writes each file's old text back in the order given; how many were, and the first failure.
std::pair<std::size_t, std::optional<std::string>> write_back(const std::vector<const Restore*>& order,
                                                              const FileWriter& write) {
  for (std::size_t n = 0; n < order.size(); ++n) {
    const Restore& r = *order[n];
    if (auto done = write(r.path, *r.old_text); !done) {
      // n is the count of files already put back, so the caller can take that many from the front
      // of its order: a failure on the second of three gives 1.
      return {n, fmt::format("{}: {}", r.display, error::os_error_text(done.error()))};
    }
  }
  return {order.size(), std::nullopt};
}

}  // namespace

MutationLock take_mutation_lock(const checkpoint::CheckpointStore& store) {
  const auto take = [&store] { return checkpoint::acquire_mutation_lock(store); };
  try {
    // The task holds the store by reference, so the store must outlive the returned future.
    return std::async(std::launch::async, take);
  } catch (const std::system_error&) {
    // A deferred task runs inside the get() that back_up calls.
    return std::async(std::launch::deferred, take);
  }
}

std::optional<std::string> rollback_writes(const Restore& failed, const std::vector<Restore>& written,
                                           const FileWriter& write) {
  std::vector<const Restore*> order{&failed};
  for (auto it = written.rbegin(); it != written.rend(); ++it) order.push_back(&*it);
  return write_back(order, write).second;
}

Transaction::Transaction(Operation& op, std::vector<PlannedText> files, TransactionOptions options)
    : op_(op),
      files_(std::move(files)),
      options_(std::move(options)),
      backup_of_(files_.size()),
      is_written_(files_.size(), false) {}

Transaction::~Transaction() {
  // The batch ends before the checkpoint is removed.
  held_.reset();
  // The flag keeps a checkpoint whose creation failed from being removed by name.
  if (checkpoint_made_ && !options_.checkpoint->kept) {
    options_.checkpoint->store.remove(op_.session(), options_.checkpoint->name);
  }
}

tl::expected<void, BackupFailure> Transaction::back_up() {
  std::vector<fs::path> existing;
  for (const PlannedText& f : files_) {
    if (!f.created) existing.push_back(f.path);
  }
  if (options_.checkpoint) {
    Checkpointing& cp = *options_.checkpoint;
    auto made = [&]() -> tl::expected<checkpoint::CheckpointInfo, error::QorError> {
      if (!cp.lock) return cp.store.create(op_.session(), cp.name, existing, op_.services().backups);
      // get() blocks until the other thread has finished and can be called once, hence the reset
      // after it.
      auto lock = cp.lock->get();
      cp.lock.reset();
      if (!lock) return tl::unexpected(std::move(lock.error()));
      return cp.store.create(op_.session(), cp.name, existing, op_.services().backups, std::move(*lock));
    }();
    if (!made) return tl::unexpected(BackupFailure{std::move(made.error()), {}});
    checkpoint_made_ = true;
  }
  std::stable_sort(existing.begin(), existing.end(), path_less);
  // Planned paths b, a, b become a, b here: two backups, and both entries for b later get the same
  // id. Sorting first matters because unique drops only neighbours.
  existing.erase(std::unique(existing.begin(), existing.end()), existing.end());
  // Opened before the backups are taken, so that they are held until flush_backups.
  held_.emplace(op_.services().backups);
  std::size_t failed_at = 0;
  auto ids = op_.back_up_all_existing(existing, options_.description, &failed_at);
  if (!ids) {
    held_.reset();
    // Nothing was written: backups would let undo take back a change never made.
    op_.take_back();
    // failed_at indexes the sorted list without duplicates, not files_.
    return tl::unexpected(BackupFailure{std::move(ids.error()), existing[failed_at]});
  }
  // The ids come back in path order, so they are matched to the planned files by path. The at()
  // below finds every file not marked created, since each such path went into existing.
  std::map<fs::path, std::string> by_path;
  for (std::size_t i = 0; i < existing.size(); ++i) by_path.emplace(existing[i], (*ids)[i]);
  backup_ids_ = std::move(*ids);
  for (std::size_t i = 0; i < files_.size(); ++i) {
    if (!files_[i].created) {
      backup_of_[i] = by_path.at(files_[i].path);
      continue;
    }
    backup_of_[i] = op_.record_creation(files_[i].path, options_.creation_description);
    backup_ids_.push_back(backup_of_[i]);
  }
  return {};
}

void Transaction::flush_backups() { held_.reset(); }

void Transaction::wrote(std::size_t i) {
  // A repeated call changes nothing, which keeps each index in written_ once and so restored once.
  if (is_written_[i]) return;
  is_written_[i] = true;
  written_.push_back(i);
}

tl::expected<void, WriteFailure> Transaction::write_each(const std::function<void(std::size_t)>& after_each) {
  flush_backups();
  for (std::size_t i = 0; i < files_.size(); ++i) {
    if (auto done = options_.writer(files_[i].path, files_[i].after); !done) {
      // File i is passed on its own because it is not in written_ yet. If file 1 of three existing
      // files fails, the restore order is 1, 0, and file 2 is left alone.
      return tl::unexpected(WriteFailure{i, done.error(), roll_back(i)});
    }
    wrote(i);
    if (after_each) after_each(i);
  }
  return {};
}

// count must not exceed the number of planned files; the indexing is unchecked.
tl::expected<void, WriteFailure> Transaction::write_batch(std::size_t count, const std::function<void()>& before_renames,
                                                          const std::function<void()>& after_renames) {
  std::vector<FileText> texts;
  texts.reserve(count);
  for (std::size_t i = 0; i < count; ++i) texts.push_back({files_[i].path, files_[i].after});
  const auto backups_first = [&] {
    if (before_renames) before_renames();
    flush_backups();
  };
  const auto all_written = [&] {
    // Marked before the callback runs, so a roll_back from there on covers the whole batch.
    for (std::size_t i = 0; i < count; ++i) wrote(i);
    if (after_renames) after_renames();
  };
  auto done = op_.write_all(texts, backups_first, all_written);
  if (done) return {};
  // The files before the one that failed hold their new text, or their old.
  for (std::size_t i = 0; i < done.error().index; ++i) wrote(i);
  return tl::unexpected(WriteFailure{done.error().index, done.error().error, roll_back(done.error().index)});
}

RollBack Transaction::restore(std::optional<std::size_t> failed) {
  RollBack out;
  std::vector<std::size_t> order;
  if (failed && !files_[*failed].created) order.push_back(*failed);
  for (auto it = written_.rbegin(); it != written_.rend(); ++it) {
    // An empty failed compares unequal to every index, so nothing is left out then; otherwise the
    // failed file, already first, is not added twice.
    if (!files_[*it].created && *it != failed) order.push_back(*it);
  }
  if (order.empty()) return out;
  if (options_.checkpoint) {
    std::vector<fs::path> paths;
    for (std::size_t i : order) {
      // Two planned entries may share a path, and the checkpoint is asked for each path once.
      if (std::find(paths.begin(), paths.end(), files_[i].path) == paths.end()) paths.push_back(files_[i].path);
    }
    const Checkpointing& cp = *options_.checkpoint;
    if (auto restored = cp.store.restore(op_.session(), cp.name, paths); !restored) {
      out.restore_error = restored.error().message();
      log::warn(kLogTarget, "rollback: failed to restore checkpoint {}: {}", cp.name, *out.restore_error);
      return out;
    }
    out.restored = std::move(order);
    return out;
  }
  std::vector<Restore> restores;
  restores.reserve(order.size());
  // before is dereferenced in write_back, so without a checkpoint it must be set for every file
  // not marked created.
  for (std::size_t i : order) restores.push_back({files_[i].path, files_[i].shown, files_[i].before});
  std::vector<const Restore*> pointers;
  // Pointers are taken only once restores is full, so no growth can invalidate them.
  for (const Restore& r : restores) pointers.push_back(&r);
  auto [count, error] = write_back(pointers, options_.writer);
  // Only the files ahead of the first failure count as restored.
  out.restored.assign(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(count));
  if (error) {
    out.restore_error = std::move(*error);
    log::warn(kLogTarget, "rollback: failed to restore {}", *out.restore_error);
  }
  return out;
}

RollBack Transaction::roll_back(std::optional<std::size_t> failed) {
  RollBack out = restore(failed);
  // A created file is deleted even when the failing write was its own.
  std::vector<std::size_t> created;
  for (std::size_t i : written_) {
    if (files_[i].created) created.push_back(i);
  }
  // A created file already in written_ was collected above; adding it again would try to delete it
  // twice.
  if (failed && files_[*failed].created && !is_written_[*failed]) created.push_back(*failed);
  for (std::size_t i : created) {
    const fs::path& path = files_[i].path;
    // A write that failed before creating its file leaves nothing to delete, and that counts as
    // success.
    if (!present(path)) continue;
    std::error_code ec;
    if (!fs::remove(path, ec) || ec) {
      // remove can return false without an error code when the name is already gone, so that case
      // needs a text of its own.
      std::string why = ec ? ec.message() : "not removed";
      log::warn(kLogTarget, "rollback: failed to delete new file {}: {}", path.native(), why);
      out.undeleted.emplace_back(i, std::move(why));
    }
  }
  flush_backups();
  if (out.complete()) op_.take_back();
  return out;
}

}  // namespace qor::write_pipeline
