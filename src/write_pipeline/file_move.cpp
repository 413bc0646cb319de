/*
 * Moves a file or link in two layers. The lower one tries a rename and falls back to copying and
 * unlinking, telling through its outcome whether the source survived. The upper one wraps it in
 * the operation's bookkeeping: backup, creation record, parent directories, move, then reports to
 * watchers. That order matters, because a failure after the backup is undone by one shared
 * closure.
 */
#include "write_pipeline/file_move.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <vector>

#include "backup/entry.h"
#include "backup/files.h"
#include "backup/undo.h"
#include "support/error.h"

namespace qor::write_pipeline {
namespace fs = std::filesystem;

namespace {

using error::os_error_text;

// A new file `to` with the bytes and permission bits of what `from` names; 0 or the errno.
int copy_regular(const fs::path& from, const fs::path& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return errno;
  struct stat st;
  if (::fstat(in, &st) != 0) {
    // Saved first, since close may overwrite errno.
    const int err = errno;
    ::close(in);
    return err;
  }
  const auto mode = static_cast<mode_t>(st.st_mode & 07777);
  // O_EXCL makes an existing destination an error, so the unlink at the end can only remove a file
  // created here.
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (out < 0) {
    const int err = errno;
    ::close(in);
    return err;
  }
  int err = 0;
  char buf[1 << 16];
  while (err == 0) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = errno;
    if (n <= 0) break;
    // A write may take fewer bytes than asked: with n = 65536 and w = 4096, the next pass sends
    // the remaining 61440 from buf + 4096.
    for (ssize_t done = 0; err == 0 && done < n;) {
      const ssize_t w = ::write(out, buf + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) err = errno;
      if (w > 0) done += w;
    }
  }
  if (err == 0 && ::fchmod(out, mode) != 0) err = errno;  // the umask took bits away at creation
  // Close can be the first call to report a failed write, so its error counts, unless an earlier
  // one is already held.
  if (::close(out) != 0 && err == 0 && errno != EINTR) err = errno;
  ::close(in);
  // Half a file at the destination would look like a finished move.
  if (err != 0) ::unlink(to.c_str());
  return err;
}

// Uses lstat so that a link is seen as itself; copy_regular's open would follow it and copy the
// target's bytes.
int copy_entry(const fs::path& from, const fs::path& to) {
  struct stat st;
  if (::lstat(from.c_str(), &st) != 0) return errno;
  if (!S_ISLNK(st.st_mode)) return copy_regular(from, to);
  std::error_code ec;
  const fs::path target = fs::read_symlink(from, ec);
  if (ec) return ec.value();
  if (::symlink(target.c_str(), to.c_str()) != 0) return errno;
  return 0;
}

}  // namespace

MoveOutcome move_or_copy(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return {MoveOutcome::Kind::Moved, {}};
  // Kept before the copy overwrites errno; a double failure reports this error, not the copy's.
  const int rename_err = errno;
  if (copy_entry(from, to) != 0) return {MoveOutcome::Kind::Failed, os_error_text(rename_err)};
  if (::unlink(from.c_str()) != 0) return {MoveOutcome::Kind::SourceKept, os_error_text(errno)};
  return {MoveOutcome::Kind::Moved, {}};
}

tl::expected<MovedFile, MoveFailure> move_file(Operation& op, const fs::path& from, const fs::path& to,
                                               const fs::path& reported_source) {
  auto backed = op.back_up_entry(from, "move_file: pre-move backup");
  if (!backed) return tl::unexpected(MoveFailure{MoveFailure::Step::Backup, std::move(backed.error()), {}});
  // Recorded before any directory is made, so that it knows which ones the move makes.
  op.record_creation(to, "move_file: destination created during move");

  const fs::path parent = to.parent_path();
  // Must be computed before create_directories, after which none would be missing. A bare file
  // name has an empty parent and needs no directories.
  const auto created_dirs = parent.empty() ? std::vector<fs::path>{} : backup::missing_ancestors(parent);
  auto take_back = [&] {
    op.take_back();
    backup::remove_created_dirs(created_dirs);
  };
  if (!created_dirs.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) {
      take_back();
      return tl::unexpected(MoveFailure{MoveFailure::Step::Directories, std::nullopt, os_error_text(ec)});
    }
  }

  MoveOutcome moved = move_or_copy(from, to);
  if (moved.kind == MoveOutcome::Kind::Failed) {
    take_back();
    return tl::unexpected(MoveFailure{MoveFailure::Step::Move, std::nullopt, std::move(moved.error)});
  }
  // With SourceKept the source still exists, so no deletion is reported.
  if (moved.kind == MoveOutcome::Kind::Moved) op.report_watched(reported_source, lsp::kFileDeleted);
  op.report_watched(to, lsp::kFileCreated);
  return MovedFile{std::move(moved), std::move(*backed)};
}

}  // namespace qor::write_pipeline
