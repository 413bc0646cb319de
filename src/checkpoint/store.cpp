/*
 * Keeps checkpoints in a map from session to name and moves file states between disk and that map.
 * Creating and restoring by name both need the mutation lock; creation reads the files in parallel
 * and stores what could be read, while restoring checks the requested paths against the checkpoint
 * and hands them to a writer that takes no lock itself. That writer captures the present state of
 * every target before its first write, and one single-file routine serves both writing forward and
 * putting an earlier state back.
 */
#include "checkpoint/store.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

#include "backup/files.h"
#include "backup/node.h"
#include "backup/undo.h"
#include "storage/layout.h"
#include "storage/project_key.h"
#include "support/data_parallel.h"
#include "support/fs_atomic.h"
#include "support/log.h"
#include "support/wall_clock.h"
#include "support/error.h"

namespace qor::checkpoint {
namespace fs = std::filesystem;
using backup::path_text;
using backup::StoredError;

namespace {

constexpr std::string_view kNotRegular = "not a regular file or symlink";

std::string os_text(int err) { return error::os_error_text(err); }

error::QorError io_error(const fs::path& path, std::string message) {
  return error::IoError{path_text(path), std::move(message)};
}

// Puts one snapshot back at `path`, recording the directories it had to create in `created`.
tl::expected<void, error::QorError> restore_file(const fs::path& path, const FileSnapshot& snap,
                                                 std::vector<fs::path>& created) {
  const fs::path parent = path.parent_path();
  if (!parent.empty()) {
    // Must be worked out before the directories are made; afterwards nothing tells the new ones
    // from those that were already there.
    auto missing = backup::missing_ancestors(parent);
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) {
      return tl::unexpected(io_error(parent, "failed to create checkpoint restore parent directories: " +
                                                 error::os_error_text(ec)));
    }
    created.insert(created.end(), missing.begin(), missing.end());
  }
  if (snap.kind == FileSnapshot::Kind::Regular) {
    struct stat st;
    // lstat sees the link itself. It is removed so that the content lands in a file at this path,
    // not in whatever the link points at. ENOENT means the link is already gone, which is the
    // wanted state.
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && ::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return tl::unexpected(io_error(path, "failed to replace symlink with regular file: " + os_text(errno)));
    }
    if (auto written = backup::write_file_in_place(path, snap.content); !written) {
      return tl::unexpected(io_error(path, "failed to restore checkpoint file contents: " + written.error().message));
    }
    // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits:
    // 0100644 becomes 0644. Setting the mode after the write means that a read-only mode such as
    // 0444 cannot block its own content.
    if (::chmod(path.c_str(), static_cast<mode_t>(snap.mode & 07777)) != 0) {
      return tl::unexpected(io_error(path, "failed to restore checkpoint file permissions: " + os_text(errno)));
    }
    return {};
  }
  // symlink() fails when the name exists, so the old entry has to go first.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return tl::unexpected(io_error(path, "failed to replace file with checkpoint symlink: " + os_text(errno)));
  }
  if (::symlink(snap.target.c_str(), path.c_str()) != 0) {
    return tl::unexpected(io_error(path, "failed to restore checkpoint symlink: " + os_text(errno)));
  }
  return {};
}

// Puts `path` back as it was before the restore: `before`, or nothing at all.
tl::expected<void, error::QorError> rollback_file(const fs::path& path, const std::optional<FileSnapshot>& before) {
  if (before) {
    // This list is dropped on purpose: directories made here hold a file that existed before, so
    // they must not join those the restore cleans up.
    std::vector<fs::path> untracked;
    return restore_file(path, *before, untracked);
  }
  // No earlier state means the path did not exist, so undoing is removing. A write that failed
  // before creating the file ends in ENOENT, which counts as done.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return tl::unexpected(io_error(path, "failed to remove file during checkpoint restore rollback: " + os_text(errno)));
  }
  return {};
}

// `skipped` stays empty because a stored checkpoint does not remember the files its creation
// passed over.
CheckpointInfo info_of(const Checkpoint& c) { return {c.name, {}, c.files.size(), c.created_at}; }

}  // namespace

// The map's key order decides the order here, by plain text and not as given to `create`: /p/a-b
// comes before /p/a/b.
std::vector<fs::path> Checkpoint::file_paths() const {
  std::vector<fs::path> out;
  out.reserve(files.size());
  for (const auto& [path, snap] : files) out.emplace_back(path);
  return out;
}

// A missing file is reported as ENOENT so that restore_files can tell absence from a failed read.
// A node that is neither a regular file nor a link is refused with invalid_argument.
tl::expected<FileSnapshot, StoredError> snapshot_file(const fs::path& path) {
  auto node = backup::read_node(path);
  if (!node) return tl::unexpected(std::move(node.error()));
  FileSnapshot snap;
  snap.mode = node->mode;
  switch (node->kind) {
    case backup::Node::Kind::Regular:
      snap.content = std::move(node->content);
      return snap;
    case backup::Node::Kind::Symlink:
      snap.kind = FileSnapshot::Kind::Symlink;
      snap.target = std::move(node->target);
      return snap;
    case backup::Node::Kind::Missing: return tl::unexpected(backup::os_failure(ENOENT));
    case backup::Node::Kind::Other: break;
  }
  return tl::unexpected(StoredError{std::make_error_code(std::errc::invalid_argument), std::string(kNotRegular)});
}

CheckpointStore::CheckpointStore() {
  std::error_code ec;
  // Captured at construction, so a later change of working directory does not alter which project
  // the fallback lock belongs to.
  startup_dir_ = fs::current_path(ec);
  if (ec) startup_dir_ = fs::temp_directory_path(ec);
}

const fs::path& CheckpointStore::lock_path() const {
  // Naming the start-up directory's project runs git, so it waits for the first mutation that
  // happens before any configure.
  if (!lock_path_) {
    // Kept in the mutable member, so later calls reuse it; a path set by configure beforehand
    // skips this step.
    lock_path_ = storage::checkpoint_lock_path(storage::project_cache_key(startup_dir_));
  }
  return *lock_path_;
}

tl::expected<fs_lock::FsLock, error::QorError> acquire_mutation_lock(const CheckpointStore& store) {
  const fs::path& path = store.lock_path();
  const fs::path parent = path.parent_path();
  std::error_code ec;
  // The directory has to exist before a lock file can be made in it; a bare file name has no
  // parent to create.
  if (!parent.empty() && !fs_atomic::create_private_dirs(parent, ec)) {
    return tl::unexpected(io_error(parent, "failed to create checkpoint lock directory: " +
                                               error::os_error_text(ec)));
  }
  auto lock = fs_lock::FsLock::acquire(path, store.lock_timeout(), fs_lock::kStandardOptions);
  if (lock) return std::move(*lock);
  // A timeout gets its own message, so a lock held elsewhere reads differently from a file system
  // failure.
  if (lock.error().is_timed_out()) return tl::unexpected(io_error(path, "timed out acquiring checkpoint mutation lock"));
  return tl::unexpected(
      io_error(path, "failed to acquire checkpoint mutation lock: " + error::os_error_text(lock.error().io)));
}

tl::expected<CheckpointInfo, error::QorError> CheckpointStore::create(std::string_view session_id,
                                                                      std::string_view name,
                                                                      const std::vector<fs::path>& files,
                                                                      const backup::BackupStore& backups) {
  auto lock = acquire_mutation_lock(*this);
  if (!lock) return tl::unexpected(std::move(lock.error()));
  return create(session_id, name, files, backups, std::move(*lock));
}

tl::expected<CheckpointInfo, error::QorError> CheckpointStore::create(std::string_view session_id,
                                                                      std::string_view name,
                                                                      const std::vector<fs::path>& files,
                                                                      const backup::BackupStore& backups,
                                                                      fs_lock::FsLock held) {
  // Held by a local declared first, so it is released on every return, after the map has been
  // updated.
  const fs_lock::FsLock lock = std::move(held);
  // Only a named list can fail for having no readable file; the tracked-files fallback may produce
  // an empty checkpoint.
  const bool explicit_list = !files.empty();
  const std::vector<fs::path> paths = explicit_list ? files : backups.tracked_files(session_id);
  Checkpoint cp;
  cp.name = std::string(name);
  CheckpointInfo info;
  // Each file is read on its own, side by side; what was read is kept in the files' order.
  std::vector<std::optional<tl::expected<FileSnapshot, StoredError>>> snaps(paths.size());
  // Each index writes only its own preallocated slot, so the workers need no lock between them.
  data_parallel::for_each_index(paths.size(), [&](std::size_t i) { snaps[i] = snapshot_file(paths[i]); });
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const fs::path& path = paths[i];
    auto& snap = *snaps[i];
    if (snap) {
      // A path listed twice ends as one entry, so {"a", "a"} gives a file_count of 1, while "a"
      // and "./a" stay two entries.
      cp.files.insert_or_assign(path.native(), std::move(*snap));
      continue;
    }
    log::warn(kLogTarget, "checkpoint {}: skipping unreadable file {}: {}", name, path_text(path), snap.error().message);
    info.skipped.push_back({path, snap.error().message});
  }
  // Returning before the map is touched leaves an older checkpoint of this name intact. With three
  // named files of which two are unreadable, the checkpoint is still made, with one file and two
  // skipped.
  if (explicit_list && cp.files.empty() && !info.skipped.empty()) {
    const auto& first = info.skipped.front();
    return tl::unexpected(error::FileNotFound{fmt::format("{}: {}", path_text(first.path), first.error)});
  }
  // Nanoseconds to whole seconds, rounded down: 1'999'999'999 gives 1.
  cp.created_at = wall_clock::unix_nanos() / 1'000'000'000;
  info.name = cp.name;
  info.file_count = cp.files.size();
  info.created_at = cp.created_at;
  if (info.skipped.empty()) {
    log::info(kLogTarget, "checkpoint created: {} ({} files)", name, info.file_count);
  } else {
    log::info(kLogTarget, "checkpoint created: {} ({} files, {} skipped)", name, info.file_count, info.skipped.size());
  }
  // `info` is filled above because `cp` is moved away here. The session's entry appears with its
  // first checkpoint.
  checkpoints_[std::string(session_id)].insert_or_assign(cp.name, std::move(cp));
  return info;
}

std::vector<CheckpointInfo> CheckpointStore::list(std::string_view session_id) const {
  std::vector<CheckpointInfo> out;
  if (auto s = checkpoints_.find(std::string(session_id)); s != checkpoints_.end()) {
    for (const auto& [name, cp] : s->second) out.push_back(info_of(cp));
  }
  return out;
}

// The pointer leads into the store: replacing the checkpoint changes what it shows, and removing
// it leaves the pointer dangling.
tl::expected<const Checkpoint*, error::QorError> CheckpointStore::get(std::string_view session_id,
                                                                      std::string_view name) const {
  if (auto s = checkpoints_.find(std::string(session_id)); s != checkpoints_.end()) {
    if (auto c = s->second.find(std::string(name)); c != s->second.end()) return &c->second;
  }
  return tl::unexpected(error::CheckpointNotFound{std::string(name)});
}

tl::expected<CheckpointInfo, error::QorError> CheckpointStore::restore(std::string_view session_id,
                                                                       std::string_view name,
                                                                       const std::vector<fs::path>& paths) {
  auto lock = acquire_mutation_lock(*this);
  if (!lock) return tl::unexpected(std::move(lock.error()));
  auto cp = get(session_id, name);
  if (!cp) return tl::unexpected(std::move(cp.error()));
  // All paths are matched by exact native text before any write, so one unknown path refuses the
  // restore with no file changed. restore_files relies on this, since its `at` throws for a path
  // the checkpoint lacks.
  for (const auto& path : paths) {
    if (!(*cp)->files.contains(path.native())) return tl::unexpected(error::FileNotFound{path_text(path)});
  }
  if (auto restored = restore_files(**cp, paths); !restored) return tl::unexpected(std::move(restored.error()));
  log::info(kLogTarget, "checkpoint restored: {}", name);
  return info_of(**cp);
}

tl::expected<void, error::QorError> restore_files(const Checkpoint& checkpoint, const std::vector<fs::path>& paths) {
  if (paths.empty()) return {};
  std::map<std::string, std::optional<FileSnapshot>> before;
  for (const auto& path : paths) {
    auto snap = snapshot_file(path);
    // Absence is a valid earlier state, kept as nullopt and restored by removal. Any other read
    // error ends the call while nothing is written yet, because a file of unknown state could not
    // be put back.
    if (!snap && snap.error().code != std::errc::no_such_file_or_directory) {
      return tl::unexpected(io_error(path, "failed to snapshot pre-restore file metadata: " + snap.error().message));
    }
    before.insert_or_assign(path.native(), snap ? std::optional<FileSnapshot>(std::move(*snap)) : std::nullopt);
  }
  std::vector<fs::path> created;
  std::vector<const fs::path*> restored;
  for (const auto& path : paths) {
    auto written = restore_file(path, checkpoint.files.at(path.native()), created);
    if (written) {
      restored.push_back(&path);
      continue;
    }
    std::vector<std::string> rollback_errors;
    auto roll_back = [&](const fs::path& p) {
      if (auto back = rollback_file(p, before.at(p.native())); !back) {
        rollback_errors.push_back(fmt::format("{}: {}", path_text(p), back.error().message()));
      }
    };
    // The failing file goes first, as it may be half written, then the finished ones, newest
    // first: if c fails after a and b, the order is c, b, a. A failed step is noted and the others
    // still run.
    roll_back(path);
    for (auto it = restored.rbegin(); it != restored.rend(); ++it) roll_back(**it);
    // Directories come after the files, since one that still holds a restored file is not empty.
    const bool dirs_removed = backup::remove_created_dirs_strict(created);
    // After a complete rollback the caller sees the plain write error. Otherwise the message says
    // the rollback failed, with "none" for file errors when only the directories could not be
    // removed.
    if (rollback_errors.empty() && dirs_removed) return tl::unexpected(std::move(written.error()));
    std::string joined;
    for (const auto& e : rollback_errors) joined += (joined.empty() ? "" : "; ") + e;
    return tl::unexpected(io_error(path, fmt::format("{}; restore_checkpoint rollback_succeeded: false; rollback_errors: {}",
                                                     written.error().message(), joined.empty() ? "none" : joined)));
  }
  return {};
}

void CheckpointStore::remove(std::string_view session_id, std::string_view name) {
  auto s = checkpoints_.find(std::string(session_id));
  if (s == checkpoints_.end()) return;
  s->second.erase(std::string(name));
  if (s->second.empty()) checkpoints_.erase(s);
}

// An unknown session counts as 0 and gains no entry by being asked about.
std::size_t CheckpointStore::count(std::string_view session_id) const {
  auto s = checkpoints_.find(std::string(session_id));
  return s == checkpoints_.end() ? 0 : s->second.size();
}

// Sums over sessions, so the same name in two sessions counts twice.
std::size_t CheckpointStore::total() const {
  std::size_t n = 0;
  for (const auto& [session, cps] : checkpoints_) n += cps.size();
  return n;
}

}  // namespace qor::checkpoint
