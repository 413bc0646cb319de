#include "commands/move_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "backup/entry.h"
#include "backup/files.h"
#include "backup/undo.h"
#include "commands/params.h"
#include "context/context.h"
#include "context/lsp_sync.h"
#include "support/log.h"
#include "write_pipeline/steps.h"

namespace qor::commands::move_file {
namespace fs = std::filesystem;
using nlohmann::json;
using protocol::BridgeResponse;

namespace {

constexpr std::string_view kLogTarget = "qor::commands::move_file";

using backup::files::os_error_text;

bool exists_no_follow(const fs::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// A new file `to` with the bytes and permission bits of what `from` names; 0 or the errno.
int copy_regular(const fs::path& from, const fs::path& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return errno;
  struct stat st;
  if (::fstat(in, &st) != 0) {
    const int err = errno;
    ::close(in);
    return err;
  }
  const auto mode = static_cast<mode_t>(st.st_mode & 07777);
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
    for (ssize_t done = 0; err == 0 && done < n;) {
      const ssize_t w = ::write(out, buf + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) err = errno;
      if (w > 0) done += w;
    }
  }
  if (err == 0 && ::fchmod(out, mode) != 0) err = errno;  // the umask took bits away at creation
  if (::close(out) != 0 && err == 0 && errno != EINTR) err = errno;
  ::close(in);
  // Half a file at the destination would look like a finished move.
  if (err != 0) ::unlink(to.c_str());
  return err;
}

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
  const int rename_err = errno;
  if (copy_entry(from, to) != 0) return {MoveOutcome::Kind::Failed, os_error_text(rename_err)};
  if (::unlink(from.c_str()) != 0) return {MoveOutcome::Kind::SourceKept, os_error_text(errno)};
  return {MoveOutcome::Kind::Moved, {}};
}

tl::expected<MoveFileParams, BridgeResponse> read_move_file_params(const protocol::RawRequest& req) {
  params::Reader in(req.params, "move_file", params::Wording::Required);
  MoveFileParams p;
  in.required("file", p.file);
  in.required("destination", p.destination);
  if (!in) return tl::unexpected(in.error(req.id));
  return p;
}

BridgeResponse handle(const protocol::RawRequest& req, context::AppContext& ctx) {
  const std::string op_id = write_pipeline::new_op_id();
  auto p = read_move_file_params(req);
  if (!p) return std::move(p.error());
  // Directories are resolved, final names are not: a link moves as a link.
  auto source = ctx.validate_path_no_follow(req.id, p->file);
  if (!source) return std::move(source.error());
  auto dest = ctx.validate_path_no_follow(req.id, p->destination);
  if (!dest) return std::move(dest.error());
  const fs::path& from = *source;
  const fs::path& to = *dest;

  struct stat st;
  if (::lstat(from.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      return BridgeResponse::error(req.id, "io_error", "move_file: failed to stat source file: " + os_error_text(errno));
    }
    if (exists_no_follow(to)) {
      return BridgeResponse::error(
          req.id, "file_not_found",
          fmt::format("move_file: source file not found: {}. Destination '{}' already exists \u2014 was this file "
                      "already moved earlier? Verify with `read` before retrying.",
                      p->file, p->destination));
    }
    return BridgeResponse::error(req.id, "file_not_found", "move_file: source file not found: " + p->file);
  }
  if (S_ISDIR(st.st_mode)) {
    return BridgeResponse::error(req.id, "invalid_request",
                                 fmt::format("move_file: '{}' is a directory, not a file", p->file));
  }
  if (exists_no_follow(to)) {
    return BridgeResponse::error(req.id, "invalid_request", "move_file: destination already exists: " + p->destination);
  }

  const std::string session = req.session_or_default();
  auto backed = write_pipeline::backup_before_edit(ctx.backups, session, from, "move_file: pre-move backup", op_id);
  if (!backed) return backed.error().to_response(req.id);
  // Recorded before any directory is made, so that it knows which ones the move makes.
  ctx.backups.record_tombstone(session, op_id, to, "move_file: destination created during move");

  const fs::path parent = to.parent_path();
  const auto created_dirs = parent.empty() ? std::vector<fs::path>{} : backup::missing_ancestors(parent);
  // A failed move leaves neither an undo step nor the directories it made.
  auto take_back = [&] {
    ctx.backups.discard_backup(session, op_id);
    backup::remove_created_dirs(created_dirs);
  };
  if (!created_dirs.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) {
      take_back();
      return BridgeResponse::error(req.id, "io_error", "move_file: failed to create directories: " + os_error_text(ec));
    }
  }

  const MoveOutcome moved = move_or_copy(from, to);
  if (moved.kind == MoveOutcome::Kind::Failed) {
    take_back();
    return BridgeResponse::error(req.id, "io_error", "move_file: failed to move file: " + moved.error);
  }
  if (moved.kind == MoveOutcome::Kind::SourceKept) {
    log::warn(kLogTarget, "move_file: copied but failed to remove source: {}", moved.error);
  }
  log::debug(kLogTarget, "move_file: {} -> {}", p->file, p->destination);
  if (moved.kind == MoveOutcome::Kind::Moved) {
    const fs::path notify_source = fs::path(p->file).is_absolute() ? fs::path(p->file) : from;
    context::notify_watched_file_change(ctx, notify_source, context::kFileDeleted);
  }
  context::notify_watched_file_change(ctx, to, context::kFileCreated);

  json body{{"file", p->file}, {"destination", p->destination}, {"moved", true}};
  if (moved.kind == MoveOutcome::Kind::SourceKept) {
    body["complete"] = false;
    body["source_delete_failed"] = true;
    body["warning"] = fmt::format(
        "destination was written, but source file could not be deleted after copy: {}. Both paths now exist; retry "
        "deleting the source or accept the duplicate.",
        moved.error);
  }
  if (*backed) body["backup_id"] = **backed;
  return BridgeResponse::success(req.id, std::move(body));
}

}  // namespace qor::commands::move_file
