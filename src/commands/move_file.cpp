/*
 * Carries out a request to give one file or symbolic link a new path. The reader fills the
 * parameters, then the handler resolves both paths, refuses what cannot move, and only after that
 * hands over to the write pipeline, which does the backup, the directories and the move. A failure
 * is turned into an answer according to the step it came from. A source left behind after a copy
 * still counts as success, with a warning in the body.
 */
#include "commands/move_file.h"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "backup/files.h"
#include "commands/params.h"
#include "context/context.h"
#include "support/log.h"
#include "write_pipeline/file_move.h"
#include "support/error.h"

namespace qor::commands::move_file {
namespace fs = std::filesystem;
using nlohmann::json;
using protocol::BridgeResponse;
using write_pipeline::MoveFailure;
using write_pipeline::MoveOutcome;

namespace {

constexpr std::string_view kLogTarget = "qor::commands::move_file";

using error::os_error_text;

// Uses lstat, so a dangling link counts as something there and blocks the destination just as a
// regular file does.
bool exists_no_follow(const fs::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// The refusals of a source that cannot move (missing, unreadable, a directory) and of a
// destination that is taken.
std::optional<BridgeResponse> refuse_move(const protocol::RawRequest& req, const MoveFileParams& p,
                                          const fs::path& from, const fs::path& to) {
  struct stat st;
  if (::lstat(from.c_str(), &st) != 0) {
    // Only ENOENT means the source is missing; another failure, such as EACCES on a parent
    // directory, is answered as io_error.
    if (errno != ENOENT) {
      return BridgeResponse::error(req.id, "io_error", "move_file: failed to stat source file: " + os_error_text(errno));
    }
    // A missing source with a taken destination is what a repeated request finds after a first one
    // succeeded, so the message points to that.
    if (exists_no_follow(to)) {
      return BridgeResponse::error(
          req.id, "file_not_found",
          fmt::format("move_file: source file not found: {}. Destination '{}' already exists \u2014 was this file "
                      "already moved earlier? Verify with `read` before retrying.",
                      p.file, p.destination));
    }
    return BridgeResponse::error(req.id, "file_not_found", "move_file: source file not found: " + p.file);
  }
  // The mode is that of the link itself, so a link to a directory passes here and moves as a link.
  if (S_ISDIR(st.st_mode)) {
    return BridgeResponse::error(req.id, "invalid_request",
                                 fmt::format("move_file: '{}' is a directory, not a file", p.file));
  }
  if (exists_no_follow(to)) {
    return BridgeResponse::error(req.id, "invalid_request", "move_file: destination already exists: " + p.destination);
  }
  return std::nullopt;
}

BridgeResponse move_failed(const protocol::RawRequest& req, const MoveFailure& failure) {
  switch (failure.step) {
    // The backup step has its own error object, which must be set for this step; the other two
    // carry only text.
    case MoveFailure::Step::Backup: return failure.backup->to_response(req.id);
    case MoveFailure::Step::Directories:
      return BridgeResponse::error(req.id, "io_error", "move_file: failed to create directories: " + failure.text);
    case MoveFailure::Step::Move: break;
  }
  return BridgeResponse::error(req.id, "io_error", "move_file: failed to move file: " + failure.text);
}

json moved_answer(const MoveFileParams& p, const write_pipeline::MovedFile& moved) {
  json body{{"file", p.file}, {"destination", p.destination}, {"moved", true}};
  // Here "moved" stays true, since the destination was written; a caller tells the partial case by
  // "complete" being false.
  if (moved.outcome.kind == MoveOutcome::Kind::SourceKept) {
    body["complete"] = false;
    body["source_delete_failed"] = true;
    body["warning"] = fmt::format(
        "destination was written, but source file could not be deleted after copy: {}. Both paths now exist; retry "
        "deleting the source or accept the duplicate.",
        moved.outcome.error);
  }
  if (moved.backup_id) body["backup_id"] = *moved.backup_id;
  return body;
}

}  // namespace

tl::expected<MoveFileParams, BridgeResponse> read_move_file_params(const protocol::RawRequest& req) {
  params::Reader in(req.params, "move_file", params::Wording::Required);
  MoveFileParams p;
  in.required("file", p.file);
  in.required("destination", p.destination);
  if (!in) return tl::unexpected(in.error(req.id));
  return p;
}

BridgeResponse handle(const protocol::RawRequest& req, const MoveFileParams& p, context::AppContext& ctx) {
  write_pipeline::Operation op(ctx.edit_services(), req.session_or_default());
  // Directories are resolved, final names are not: a link moves as a link.
  auto source = ctx.validate_path_no_follow(req.id, p.file);
  if (!source) return std::move(source.error());
  auto dest = ctx.validate_path_no_follow(req.id, p.destination);
  if (!dest) return std::move(dest.error());
  if (auto refused = refuse_move(req, p, *source, *dest)) return std::move(*refused);

  // An absolute path is reported just as the request spelled it; a relative one is replaced by its
  // resolved form. The move itself uses the resolved paths either way.
  const fs::path reported_source = fs::path(p.file).is_absolute() ? fs::path(p.file) : *source;
  auto moved = write_pipeline::move_file(op, *source, *dest, reported_source);
  if (!moved) return move_failed(req, moved.error());
  if (moved->outcome.kind == MoveOutcome::Kind::SourceKept) {
    log::warn(kLogTarget, "move_file: copied but failed to remove source: {}", moved->outcome.error);
  }
  log::debug(kLogTarget, "move_file: {} -> {}", p.file, p.destination);
  return BridgeResponse::success(req.id, moved_answer(p, *moved));
}

}  // namespace qor::commands::move_file
